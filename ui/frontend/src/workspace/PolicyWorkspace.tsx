// The main window's working area: a sidebar of five tabs with the Tools section and an information
// box, and the chosen tab's content; rule tabs edit "This PC" or one WSL distribution's policy.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useAppState } from "../AppStateProvider";
import { invoke as bridgeInvoke, listen as bridgeListen, type InvokeFn } from "../bridge";
import { FileRuleDialog } from "../editor/RuleDialogs";
import { NetworkRuleList, RuleList, type GroupOps, type RuleListOps } from "../editor/RuleList";
import type { SaveBarProps } from "../editor/SaveBar";
import { EventsView } from "../events/EventsView";
import type { StagedAllow } from "../events/ruleLink";
import type { ListenFn } from "../events/useEvents";
import { SmartOptimizeDialog } from "../events/SmartOptimize";
import { RuleLibraryDialog } from "../library/RuleLibraryDialog";
import { formatImpactLine, listUserGroups, ruleFormFor, ruleFromForm, ruleGroupFor } from "../policy/forms";
import { findNeverApplies } from "../policy/neverApplies";
import { isUserKey, type PolicyDoc } from "../policy/policyDoc";
import type { PlaneKind } from "../policy/ruleForm";
import { buildRows, rowRejected, type PolicyRow, type RejectedMarks } from "../policy/rows";
import { testConnection, testPath } from "../policy/testers";
import { usePolicyDraft, usePolicyLoader, type PolicyTarget } from "../policy/usePolicy";
import { RulesFileTools } from "../rulesFile/RulesFileTools";
import { countBadge } from "../statusTexts";
import { WslCoverageView, WslSyncChips, useWslSync } from "../wsl/WslScreens";
import { ACTIVE_TAB_EVENT, OPEN_TAB_EVENT } from "../wsl/wslModel";
import "./workspace.css";
import {
  HOST_KEY,
  HOST_READ_ONLY,
  SCOPE_NOT_EDITABLE,
  TABS,
  WslPolicyReadStore,
  infoBox,
  isSaveShortcut,
  isTabId,
  postureLabelFor,
  presentScope,
  ruleCount,
  scopeLossNotice,
  scopesFrom,
  switcherButton,
  switcherLocked,
  switcherShown,
  viewEventsFilter,
  wslTargetFor,
  type Posture,
  type PolicyScope,
  type ScopePresentation,
  type ScopeWatch,
  type TabId,
  type WslReadState,
} from "./workspaceModel";

const HOST_TARGET: PolicyTarget = { key: "host", label: "This PC" };
const PLANE_OF: Record<"proc" | "file" | "network", PlaneKind> = { proc: "process", file: "file", network: "network" };
const TAB_OF: Record<PlaneKind, TabId> = { process: "proc", file: "file", network: "network" };
const refuse = (error: string) => ({ ok: false as const, error });

// ---- scopes --------------------------------------------------------------------------------

export function usePolicyScopes(statuses: Parameters<typeof scopesFrom>[0], activeKey: string) {
  const scopes = useMemo(() => scopesFrom(statuses), [statuses]);
  const lastLabel = useRef("This PC");
  const lastWsl = useRef<PolicyScope | null>(null);
  const presentation = presentScope(scopes, activeKey, lastLabel.current);
  const current = scopes.find((s) => s.key === activeKey);
  if (current) {
    lastLabel.current = current.label;
    if (current.kind === "wsl") lastWsl.current = current;
  }
  const wslTarget = wslTargetFor(scopes, activeKey, lastWsl.current);
  return { scopes, presentation, wslTarget, shown: switcherShown(scopes, activeKey) };
}

export function ScopeSwitcher({ scopes, activeKey, locked, onSelect }: { scopes: PolicyScope[]; activeKey: string; locked: boolean; onSelect: (key: string) => void }) {
  return (
    <div className="ov-scopes" role="group" aria-label="Policy scope" data-testid="scope-switcher">
      {scopes.map((scope) => {
        const b = switcherButton(scope, activeKey, locked);
        const active = scope.key === activeKey;
        return (
          <button
            key={scope.key}
            type="button"
            className={active ? "ov-scope ov-scope-active" : "ov-scope"}
            aria-pressed={active}
            disabled={b.disabled}
            title={b.title ?? undefined}
            onClick={() => onSelect(scope.key)}
          >
            {scope.label}
          </button>
        );
      })}
    </div>
  );
}

export function PostureBadge({ posture, error }: { posture: Posture | null; error: string | null }) {
  const p = postureLabelFor(posture, error);
  return (
    <span className={`ov-posture ov-posture-${p.tone}`} data-testid="posture-badge" data-kind={p.kind}>
      {p.label}
    </span>
  );
}

// ---- host editing --------------------------------------------------------------------------

function listOps(d: ReturnType<typeof usePolicyDraft>, draft: PolicyDoc | null, flavor: "windows" | "linux", editable: boolean, refusal: string): RuleListOps {
  const guard =
    <A extends unknown[], R>(run: (...a: A) => R) =>
    (...a: A): R | { ok: false; error: string } =>
      editable ? run(...a) : refuse(refusal);
  return {
    toggle: guard(d.toggleEnabled),
    updateRule: guard(d.updateUserRule),
    getRuleForm: (k, id) => ruleFormFor(draft, k, id, flavor),
    addRule: guard((k: PlaneKind, rule: unknown, beforeId?: string) => d.addUserRule(k, rule, beforeId)),
    removeRule: guard(d.removeUserRule),
    toggleGroup: guard((k: PlaneKind, key: string, on: boolean, rowId: string) => (isUserKey(key) ? d.setUserGroupEnabled(k, key, on) : d.setVendorGroupEnabled(k, key, on, rowId))),
    toggleMember: guard(d.setVendorRuleEnabled),
    customizeGroup: guard(d.customizeIntoUserGroup),
    moveRow: guard(d.moveRow),
  };
}

function groupOpsFor(d: ReturnType<typeof usePolicyDraft>, draft: PolicyDoc | null, kind: PlaneKind): GroupOps {
  return {
    groups: listUserGroups(draft, kind),
    groupOf: (k, id) => ruleGroupFor(draft, k, id),
    editRuleAndGroup: d.editUserRuleAndGroup,
    createGroup: d.createUserGroup,
    addToGroup: d.addRuleToGroup,
    rename: d.renameUserGroup,
    ungroup: d.ungroupUserGroup,
    remove: d.deleteUserGroup,
  };
}

export function useHostPolicyEditing(readOnly: boolean, invoke: InvokeFn) {
  const { caps } = useAppState();
  const loaded = usePolicyLoader(caps, invoke);
  const d = usePolicyDraft(loaded, HOST_TARGET, invoke);
  // Read-only: rows come from what the service has loaded, never from a draft.
  const shown = readOnly ? loaded.raw : d.draft;
  const rows = useMemo(
    () => ({ file: buildRows(shown, "file", "windows"), process: buildRows(shown, "process", "windows"), network: buildRows(shown, "network", "windows") }),
    [shown],
  );
  const ops = listOps(d, d.draft, "windows", !readOnly, HOST_READ_ONLY);
  return { loaded, d, shown, rows, ops };
}

// ---- the distribution panel ----------------------------------------------------------------

interface WslPanelProps {
  plane: PlaneKind;
  presentation: ScopePresentation;
  read: WslReadState;
  d: ReturnType<typeof usePolicyDraft>;
  editable: boolean;
  saveShown: boolean;
  onRetry: () => void;
  onReload: () => void;
  onDiscard: () => void;
}

function WslPolicyPanel({ plane, presentation, read, d, editable, saveShown, onRetry, onReload, onDiscard }: WslPanelProps) {
  const name = presentation.label.replace(/^WSL: /, "");
  const reply = read.policy;
  const doc = editable ? d.draft : reply?.ok ? reply.raw : null;
  const rows = useMemo(() => buildRows(doc, plane, "linux"), [doc, plane]);
  const marks: RejectedMarks | null = reply
    ? reply.rejectedRuleIds
      ? { by: "ids", process: new Set(reply.rejectedRuleIds.process_rules), file: new Set(reply.rejectedRuleIds.file_rules) }
      : { by: "patterns", patterns: new Set(reply.rejectedPatterns) }
    : null;
  const inert = useMemo(() => new Set(marks ? rows.filter((r) => rowRejected(r, plane, marks)).map((r) => r.id) : []), [rows, plane, marks]);
  const ops = listOps(d, d.draft, "linux", editable, SCOPE_NOT_EDITABLE);
  const loading = read.loading || (read.policyError === null && reply === null);
  const saveProps: SaveBarProps | null = saveShown
    ? {
        saveState: d.saveState,
        dirty: d.isDirty,
        version: reply?.version ?? 0,
        onSave: () => void d.save(),
        onDiscard,
        onReload,
        onOverwrite: () => void d.overwrite(),
        onRetryReload: () => void d.retryConflictReload(),
        showHint: false,
        impactLine: formatImpactLine(d.draft, name),
        requiresElevation: false,
      }
    : null;
  const enabled = rows.reduce((n, r) => n + r.enabledCount, 0);
  const hasUserGroup = rows.some((r) => r.kind === "user" && r.shape === "group");

  let body;
  if (loading) body = <p className="ov-wsl-panel-line">{`Loading policy from ${name}…`}</p>;
  else if (read.policyError !== null)
    body = (
      <div className="ov-wsl-panel-line">
        <p className="ov-wsl-danger">{`Could not read policy — ${name} may have stopped or the agent is not responding.`}</p>
        <button type="button" className="ov-btn" onClick={onRetry}>
          Retry
        </button>
      </div>
    );
  else if (rows.length === 0) body = <p className="ov-wsl-panel-line">No rules in this distro's local policy — the starter policy observes and logs only.</p>;
  else {
    const common = {
      ...ops,
      readOnly: !editable,
      loading: false,
      error: null,
      saveProps,
      rules: rows,
      hit: null,
      match: new Map(),
      groupOps: editable ? groupOpsFor(d, d.draft, plane) : null,
      inertIds: inert,
      footerLine: `${ruleCount(rows)} rules · ${enabled} enabled${editable ? "" : " · read-only"}`,
    };
    body = (
      <>
        {plane === "network" ? (
          <NetworkRuleList {...common} testInput="" setTestInput={() => {}} />
        ) : (
          <RuleList {...common} plane={plane} flavor="linux" customizable={plane !== "file"} />
        )}
        {plane === "file" && hasUserGroup ? <p className="ov-wsl-panel-note">Grouped rules on WSL: a deny on the same path wins regardless of order.</p> : null}
      </>
    );
  }
  return (
    <section className="ov-wsl-panel" data-testid="wsl-policy-panel">
      <header className="ov-wsl-panel-head">
        <span className={presentation.available ? "ov-wsl-panel-label" : "ov-wsl-panel-label ov-faint"}>{presentation.label}</span>
        {!presentation.available && presentation.reason ? <span className="ov-wsl-panel-reason">{presentation.reason}</span> : null}
        {!read.loading ? <PostureBadge posture={read.posture} error={read.postureError} /> : null}
      </header>
      <div className={presentation.available ? "ov-wsl-panel-body" : "ov-wsl-panel-body ov-unavailable"}>{body}</div>
    </section>
  );
}

// ---- the workspace -------------------------------------------------------------------------

export function PolicyWorkspace({ tab: initialTab, invoke = bridgeInvoke, listen = bridgeListen }: { tab: string; invoke?: InvokeFn; listen?: ListenFn }) {
  const { state, caps } = useAppState();
  const readOnly = !caps.canPersistPolicyEdits;
  const [tab, setTabState] = useState<TabId>(isTabId(initialTab) ? initialTab : "file");
  const [origin, setOrigin] = useState("all");
  const [activeKey, setActiveKey] = useState(HOST_KEY);
  const [fileTest, setFileTest] = useState("C:\\Users\\you\\.ssh\\id_rsa");
  const [procTest, setProcTest] = useState("");
  const [netTest, setNetTest] = useState("api.anthropic.com:443");
  const [reveal, setReveal] = useState<{ id: string; seq: number } | null>(null);
  const [prefill, setPrefill] = useState<StagedAllow | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [library, setLibrary] = useState(false);
  const [smart, setSmart] = useState(false);

  const openTab = useCallback((next: TabId, resetOrigin = true) => {
    if (next === "events" && resetOrigin) setOrigin("all");
    setTabState(next);
  }, []);

  useEffect(() => {
    window.dispatchEvent(new CustomEvent(ACTIVE_TAB_EVENT, { detail: tab }));
  }, [tab]);
  useEffect(() => {
    const on = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (isTabId(detail)) openTab(detail);
    };
    window.addEventListener(OPEN_TAB_EVENT, on);
    return () => window.removeEventListener(OPEN_TAB_EVENT, on);
  }, [openTab]);

  const host = useHostPolicyEditing(readOnly, invoke);
  const sync = useWslSync({ invoke, listen });
  const { scopes, presentation, wslTarget, shown: switcherVisible } = usePolicyScopes(sync.statuses, activeKey);

  // The distribution read and its draft.
  const readStoreRef = useRef<WslPolicyReadStore | null>(null);
  if (readStoreRef.current === null) readStoreRef.current = new WslPolicyReadStore(invoke);
  const readStore = readStoreRef.current;
  const read = useSyncExternalStore(
    useCallback((fn: () => void) => readStore.subscribe(fn), [readStore]),
    () => readStore.current,
  );
  const wslGuid = wslTarget.guid ?? "";
  const wslLoader = useMemo(
    () => ({
      raw: read.policy?.ok ? read.policy.raw : null,
      version: read.policy?.version ?? 0,
      loading: read.loading,
      error: read.policyError,
      refresh: async () => {
        if (wslGuid) await readStore.load(wslGuid, true);
      },
    }),
    [read, wslGuid, readStore],
  );
  const wslPolicyTarget: PolicyTarget = useMemo(() => ({ key: wslTarget.key, guid: wslGuid, label: wslTarget.label }), [wslTarget.key, wslGuid, wslTarget.label]);
  const wd = usePolicyDraft(wslLoader, wslPolicyTarget, invoke);
  useEffect(() => {
    if (activeKey.startsWith("wsl:")) void readStore.load(activeKey.slice(4));
  }, [activeKey, readStore]);

  // Scope loss: the scope being edited went away with unsaved changes.
  const watch = useRef<ScopeWatch | null>(null);
  useEffect(() => {
    const lost = scopeLossNotice(watch.current, presentation, wd.isDirty);
    if (lost) setNotice(lost);
    watch.current = { key: presentation.key, available: presentation.available };
  }, [presentation.key, presentation.available, presentation.label, wd.isDirty]); // eslint-disable-line react-hooks/exhaustive-deps

  const wslStatus = wd.saveState.status;
  const locked = switcherLocked(wd.isDirty, wslStatus);
  const wslEditable = !readOnly && presentation.available && !presentation.vanished && wslStatus !== "saving" && wslStatus !== "conflict";
  const wslSaveShown = !readOnly && presentation.available && !presentation.vanished;

  // Ctrl+S saves the host draft, and only in the host scope.
  const saveRef = useRef<() => boolean>(() => false);
  saveRef.current = () => {
    if (readOnly || activeKey !== HOST_KEY || !host.d.isDirty || host.d.saveState.status === "saving") return false;
    void host.d.save();
    return true;
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSaveShortcut(e)) return;
      if (saveRef.current()) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Events bridge.
  const onJumpToRule = (plane: PlaneKind, id: string) => {
    setActiveKey(HOST_KEY);
    openTab(TAB_OF[plane]);
    setReveal({ id, seq: (reveal?.seq ?? 0) + 1 });
  };
  const onAddAllowRule = (staged: StagedAllow) => {
    setActiveKey(HOST_KEY);
    openTab(TAB_OF[staged.form.kind]);
    setReveal(null);
    setPrefill(staged);
  };
  const onViewEvents = (name: string) => {
    setOrigin(viewEventsFilter(name, sync.distros));
    openTab("events", false);
  };

  const hostSaveProps: SaveBarProps | null = readOnly
    ? null
    : {
        saveState: host.d.saveState,
        dirty: host.d.isDirty,
        version: host.loaded.version,
        onSave: () => void host.d.save(),
        onDiscard: host.d.discard,
        onReload: () => {
          host.d.discard();
          void host.loaded.refresh();
        },
        onOverwrite: () => void host.d.overwrite(),
        onRetryReload: () => void host.d.retryConflictReload(),
        showHint: true,
        impactLine: formatImpactLine(host.d.draft, "This PC"),
        driversPresent: state.daemon.driversPresent,
      };

  const never = useMemo(
    () => ({ file: findNeverApplies(host.shown, "file"), process: findNeverApplies(host.shown, "process"), network: findNeverApplies(host.shown, "network") }),
    [host.shown],
  );
  const badge = countBadge(state.daemon.blocked24h, state.daemon.logged24h);
  const tabCount = (id: TabId): string | null => {
    if (id === "proc") return String(ruleCount(host.rows.process));
    if (id === "file") return String(ruleCount(host.rows.file));
    if (id === "network") return String(ruleCount(host.rows.network));
    if (id === "events") return badge.text;
    return null;
  };

  const hostList = (plane: PlaneKind) => {
    const rows: PolicyRow[] = host.rows[plane];
    const common = {
      ...host.ops,
      readOnly,
      loading: host.loaded.loading,
      error: host.loaded.error,
      saveProps: hostSaveProps,
      revealRequest: reveal,
      rules: rows,
      match: never[plane],
      groupOps: readOnly ? null : groupOpsFor(host.d, host.d.draft, plane),
    };
    if (plane === "network") return <NetworkRuleList {...common} hit={testConnection(netTest, rows)} testInput={netTest} setTestInput={setNetTest} />;
    const text = plane === "file" ? fileTest : procTest;
    const setText = plane === "file" ? setFileTest : setProcTest;
    const hit = text.trim() === "" ? null : testPath(text, rows, plane);
    const enabled = rows.reduce((n, r) => n + r.enabledCount, 0);
    return (
      <RuleList
        key={plane}
        {...common}
        plane={plane}
        flavor="windows"
        hit={hit}
        footerLine={`${ruleCount(rows)} rules · ${enabled} enabled`}
        header={
          <div className="ov-tester" data-testid="path-tester">
            <label className="ov-tester-label">
              Test path{" "}
              <input className="ov-tester-input" value={text} placeholder={plane === "file" ? "C:\\path\\to\\file" : "shell command"} onChange={(e) => setText(e.target.value)} />
            </label>
            {hit ? (
              hit.index >= 0 ? (
                <span className="ov-tester-hit" data-testid="tester-result">{`matches rule #${hit.index + 1} · ${hit.action ?? ""}`}</span>
              ) : (
                <span className="ov-tester-miss" data-testid="tester-result">
                  no rule matches · <span className="ov-warn-text">logged (allow + record)</span>
                </span>
              )
            ) : null}
          </div>
        }
      />
    );
  };

  const ruleTab = tab === "proc" || tab === "file" || tab === "network" ? PLANE_OF[tab] : null;
  const info = infoBox(readOnly, state.daemon.edition === "fleet", tab);
  const toolsShown = activeKey === HOST_KEY && !readOnly && host.d.draft !== null && host.loaded.raw !== null;

  let content;
  if (tab === "wsl") content = <WslCoverageView onViewEvents={onViewEvents} invoke={invoke} />;
  else if (tab === "events")
    content = (
      <>
        <WslSyncChips distros={sync.distros} statuses={sync.statuses} syncingGuids={sync.syncingGuids} syncNow={sync.syncNow} />
        <EventsView
        key={origin}
        policy={host.d.draft ?? host.loaded.raw}
        editable={!readOnly}
        initialOriginFilter={origin}
        distros={sync.distros}
        onJumpToRule={onJumpToRule}
        onAddAllowRule={onAddAllowRule}
        invoke={invoke}
        listen={listen}
        />
      </>
    );
  else if (ruleTab) {
    content = (
      <>
        {switcherVisible ? <ScopeSwitcher scopes={scopes} activeKey={activeKey} locked={locked} onSelect={setActiveKey} /> : null}
        {activeKey === HOST_KEY ? (
          hostList(ruleTab)
        ) : notice ? (
          <div className="ov-scope-loss" role="alert">
            <p className="ov-wsl-danger">{notice}</p>
            <button
              type="button"
              className="ov-btn"
              onClick={() => {
                wd.discard();
                setNotice(null);
                setActiveKey(HOST_KEY);
              }}
            >
              OK — back to This PC
            </button>
          </div>
        ) : (
          <WslPolicyPanel
            key={activeKey}
            plane={ruleTab}
            presentation={presentation}
            read={read}
            d={wd}
            editable={wslEditable}
            saveShown={wslSaveShown}
            onRetry={() => void readStore.load(activeKey.slice(4))}
            onReload={() => {
              wd.discard();
              void wslLoader.refresh();
            }}
            onDiscard={() => {
              const conflict = wd.saveState.status === "conflict";
              wd.discard();
              if (conflict) void wslLoader.refresh();
            }}
          />
        )}
      </>
    );
  }

  return (
    <div className="ov-workspace" data-testid="policy-workspace" data-tab={tab}>
      <aside className="ov-sidebar">
        <h2 className="ov-side-title">Workspace</h2>
        <nav className="ov-side-tabs" role="tablist">
          {TABS.map((t) => {
            const count = tabCount(t.id);
            return (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={t.id === tab}
                data-tab={t.id}
                className={t.id === tab ? "ov-side-tab ov-side-tab-active" : "ov-side-tab"}
                onClick={() => openTab(t.id)}
              >
                <span className="ov-side-tab-label">{t.label}</span>
                {count !== null ? (
                  <span className={t.id === "events" && badge.danger ? "ov-side-count ov-side-count-danger" : "ov-side-count"} title={t.id === "events" ? badge.tooltip : undefined} data-testid={`tab-count-${t.id}`}>
                    {count}
                  </span>
                ) : null}
              </button>
            );
          })}
        </nav>
        {toolsShown ? (
          <RulesFileTools
            displayed={host.d.draft}
            saved={host.loaded.raw}
            dirty={host.d.isDirty}
            replaceLists={host.d.replaceLists}
            canUseRuleLibrary={caps.canUseRuleLibrary}
            onOpenLibrary={() => setLibrary(true)}
            invoke={invoke}
          />
        ) : null}
        {ruleTab === "file" && activeKey === HOST_KEY && !readOnly && caps.supportsAnalyzeNoise ? (
          <button type="button" className="ov-btn ov-tools-btn" title="Find folders whose routine reads fill the log, and quiet them" onClick={() => setSmart(true)}>
            Smart optimize…
          </button>
        ) : null}
        <div className="ov-side-info" data-testid="side-info">
          <strong>
            {info.lock ? "🔒 " : ""}
            {info.title}
          </strong>
          <p>{info.text}</p>
        </div>
      </aside>
      <main className="ov-workspace-content">{content}</main>
      {prefill ? (
        <FileRuleDialog
          kind={prefill.form.kind === "process" ? "process" : "file"}
          prefill={prefill.form}
          flavor="windows"
          onSubmit={(form) => {
            const rule = ruleFromForm(form, "windows");
            const result = host.d.addUserRule(form.kind, rule, prefill.beforeId ?? undefined);
            if (result.ok && typeof rule.id === "string") setReveal({ id: rule.id, seq: (reveal?.seq ?? 0) + 1 });
            return result;
          }}
          onClose={() => setPrefill(null)}
        />
      ) : null}
      {library ? (
        <RuleLibraryDialog
          dirty={host.d.isDirty}
          policyVersion={host.loaded.raw ? host.loaded.version : null}
          refresh={host.loaded.refresh}
          stageResetPreview={host.d.stageResetPreview}
          onClose={() => setLibrary(false)}
          invoke={invoke}
        />
      ) : null}
      {smart ? <SmartOptimizeDialog policy={host.d.draft} addRule={(form) => host.d.addUserRule("file", ruleFromForm(form, "windows"))} onClose={() => setSmart(false)} /> : null}
    </div>
  );
}


