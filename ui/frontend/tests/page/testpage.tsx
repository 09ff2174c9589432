// The test build's page: the rule lists and the events view wired to the host's policy draft as the
// workspace will wire them, so the browser tests drive the real parts through the bridge.
import { StrictMode, useMemo, useState } from "react";
import { createRoot } from "react-dom/client";
import { AppStateProvider, useAppState } from "../../src/AppStateProvider";
import { DensityContext, PlatformContext } from "../../src/contexts";
import { FileRuleDialog } from "../../src/editor/RuleDialogs";
import { NetworkRuleList, RuleList, type GroupOps, type RuleListOps } from "../../src/editor/RuleList";
import { EventsView } from "../../src/events/EventsView";
import type { StagedAllow } from "../../src/events/ruleLink";
import { SmartOptimizeDialog } from "../../src/events/SmartOptimize";
import { RuleLibraryDialog } from "../../src/library/RuleLibraryDialog";
import { formatImpactLine, listUserGroups, ruleFormFor, ruleFromForm, ruleGroupFor } from "../../src/policy/forms";
import { findNeverApplies } from "../../src/policy/neverApplies";
import { isUserKey } from "../../src/policy/policyDoc";
import { buildRows } from "../../src/policy/rows";
import type { PlaneKind } from "../../src/policy/ruleForm";
import { testConnection } from "../../src/policy/testers";
import { usePolicyDraft, usePolicyLoader, type PolicyTarget } from "../../src/policy/usePolicy";
import { followColourScheme, suppressFindShortcut } from "../../src/startup";
import "../../src/styles.css";

type Tab = PlaneKind | "events";
const HOST: PolicyTarget = { key: "host", label: "This PC" };

function Workspace() {
  const { state, caps } = useAppState();
  const loaded = usePolicyLoader(caps);
  const d = usePolicyDraft(loaded, HOST);
  const initialTab = (new URLSearchParams(window.location.search).get("tab") ?? "file") as Tab;
  const [tab, setTab] = useState<Tab>(initialTab);
  const [reveal, setReveal] = useState<{ id: string; seq: number } | null>(null);
  const [prefill, setPrefill] = useState<StagedAllow | null>(null);
  const [smart, setSmart] = useState(false);
  const [library, setLibrary] = useState(false);
  const [testInput, setTestInput] = useState("");
  const readOnly = !caps.canPersistPolicyEdits;
  const draft = d.draft;

  const rows = useMemo(
    () => ({ file: buildRows(draft, "file", "windows"), process: buildRows(draft, "process", "windows"), network: buildRows(draft, "network", "windows") }),
    [draft],
  );
  const never = useMemo(
    () => ({ file: findNeverApplies(draft, "file"), process: findNeverApplies(draft, "process"), network: findNeverApplies(draft, "network") }),
    [draft],
  );
  const hit = useMemo(() => testConnection(testInput, rows.network), [testInput, rows.network]);

  const ops: RuleListOps = {
    toggle: d.toggleEnabled,
    updateRule: d.updateUserRule,
    getRuleForm: (k, id) => ruleFormFor(draft, k, id, "windows"),
    addRule: (k, rule, beforeId) => d.addUserRule(k, rule, beforeId),
    removeRule: d.removeUserRule,
    toggleGroup: (k, key, on, rowId) => (isUserKey(key) ? d.setUserGroupEnabled(k, key, on) : d.setVendorGroupEnabled(k, key, on, rowId)),
    toggleMember: d.setVendorRuleEnabled,
    customizeGroup: d.customizeIntoUserGroup,
    moveRow: d.moveRow,
  };
  const groupOps = (kind: PlaneKind): GroupOps => ({
    groups: listUserGroups(draft, kind),
    groupOf: (k, id) => ruleGroupFor(draft, k, id),
    editRuleAndGroup: d.editUserRuleAndGroup,
    createGroup: d.createUserGroup,
    addToGroup: d.addRuleToGroup,
    rename: d.renameUserGroup,
    ungroup: d.ungroupUserGroup,
    remove: d.deleteUserGroup,
  });
  const saveProps = {
    saveState: d.saveState,
    dirty: d.isDirty,
    version: loaded.version,
    onSave: () => void d.save(),
    onDiscard: d.discard,
    onReload: () => {
      d.discard();
      void loaded.refresh();
    },
    onOverwrite: () => void d.overwrite(),
    onRetryReload: () => void d.retryConflictReload(),
    showHint: true,
    impactLine: formatImpactLine(draft, HOST.label),
    driversPresent: state.daemon.driversPresent,
  };
  const counts = (k: PlaneKind) => {
    const r = rows[k];
    return `${r.reduce((n, x) => n + x.count, 0)} rules · ${r.reduce((n, x) => n + x.enabledCount, 0)} enabled`;
  };
  const common = { ...ops, readOnly, loading: loaded.loading, error: loaded.error, saveProps, revealRequest: reveal };

  return (
    <div className="ov-testpage">
      <nav className="ov-test-tabs">
        {(["file", "process", "network", "events"] as Tab[]).map((t) => (
          <button key={t} type="button" className={`ov-btn${t === tab ? " ov-btn-primary" : ""}`} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
        {tab === "file" && caps.supportsAnalyzeNoise ? (
          <button type="button" className="ov-btn" onClick={() => setSmart(true)}>
            Smart optimize
          </button>
        ) : null}
        {caps.canUseRuleLibrary ? (
          <button type="button" className="ov-btn" onClick={() => setLibrary(true)}>
            Rule library…
          </button>
        ) : null}
      </nav>
      {tab === "file" || tab === "process" ? (
        <RuleList
          key={tab}
          {...common}
          plane={tab}
          flavor="windows"
          rules={rows[tab]}
          hit={null}
          match={never[tab]}
          groupOps={groupOps(tab)}
          footerLine={counts(tab)}
        />
      ) : null}
      {tab === "network" ? (
        <NetworkRuleList {...common} rules={rows.network} hit={hit} match={never.network} groupOps={groupOps("network")} testInput={testInput} setTestInput={setTestInput} />
      ) : null}
      {tab === "events" ? (
        <EventsView
          policy={draft}
          editable={!readOnly}
          onJumpToRule={(plane, id) => {
            (window as unknown as { __jumps: unknown[] }).__jumps.push({ plane, id });
            setTab(plane);
            setReveal({ id, seq: (reveal?.seq ?? 0) + 1 });
          }}
          onAddAllowRule={(staged) => {
            (window as unknown as { __prefills: unknown[] }).__prefills.push(staged);
            setTab(staged.form.kind);
            setPrefill(staged);
          }}
        />
      ) : null}
      {prefill ? (
        <FileRuleDialog
          kind={prefill.form.kind === "process" ? "process" : "file"}
          prefill={prefill.form}
          flavor="windows"
          onSubmit={(form) => d.addUserRule(form.kind, ruleFromForm(form, "windows"), prefill.beforeId ?? undefined)}
          onClose={() => setPrefill(null)}
        />
      ) : null}
      {library ? (
        <RuleLibraryDialog
          dirty={d.isDirty}
          policyVersion={loaded.raw ? loaded.version : null}
          refresh={loaded.refresh}
          stageResetPreview={d.stageResetPreview}
          onClose={() => setLibrary(false)}
        />
      ) : null}
      {smart ? <SmartOptimizeDialog policy={draft} addRule={(form) => d.addUserRule("file", ruleFromForm(form, "windows"))} onClose={() => setSmart(false)} /> : null}
    </div>
  );
}

Object.assign(window, { __jumps: [], __prefills: [] });
followColourScheme(document.documentElement, window.matchMedia.bind(window));
suppressFindShortcut(document);
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PlatformContext.Provider value="windows">
        <AppStateProvider>
          <DensityContext.Provider value="comfortable">
            <Workspace />
          </DensityContext.Provider>
        </AppStateProvider>
      </PlatformContext.Provider>
    </StrictMode>,
  );
}
