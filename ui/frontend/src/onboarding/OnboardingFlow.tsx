// The five steps of the first run: what Ostrik watches, the agents it covers, the sensitive
// locations it blocks, the project folders it does not log, and a last page that saves the choices
// with one elevation prompt.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useAppState } from "../AppStateProvider";
import { invoke as bridgeInvoke, type InvokeFn } from "../bridge";
import { agentInfo } from "../events/normalize";
import { isObject } from "../json";
import { defaultRandom } from "../policy/edits";
import type { PolicyDoc } from "../policy/policyDoc";
import { buildRows } from "../policy/rows";
import { testPath } from "../policy/testers";
import { usePolicyDraft, usePolicyLoader, type PolicyTarget } from "../policy/usePolicy";
import { monitoredViewFromReply, NEVER_SEEN, type MonitoredView } from "../tray/trayModel";
import "./onboarding.css";
import {
  COVERED_AGENTS,
  DECISION_TIMEOUT_MS,
  DecisionLatch,
  PACK,
  PROJECT_CANDIDATES,
  SensitiveLocationCatalog,
  addedDenyRefusal,
  finishLabel,
  inAdvanceLine,
  normalise,
  onboardingSaveStep,
  prepareChoices,
  probePathFor,
  projectFolderRefusal,
  readChoices,
  readDone,
  readPathsExist,
  writeDone,
  type AddedDeny,
  type Decision,
  type OnboardingChoices,
  type Origin,
  type SaveEvent,
  type SavePhase,
} from "./onboardingModel";

const HOST: PolicyTarget = { key: "host", label: "This PC" };
const DEMO_TEXT = "Ask your agent to read ~\\.ssh\\known_hosts";

// ---- the gate ------------------------------------------------------------------------------

/** One latch per page: the first settled decision holds until the flow closes. */
class Gate {
  latch = new DecisionLatch();
  timedOut = false;
  private listeners = new Set<() => void>();
  private epoch = 0;
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  snapshot = () => this.epoch;
  notify() {
    this.epoch++;
    for (const l of [...this.listeners]) l();
  }
  close() {
    this.latch.close();
    this.notify();
  }
}
let gate = new Gate();
/** For tests: a fresh gate, as a new page would have. */
export const resetFirstRunGate = () => {
  gate = new Gate();
};
export const closeFirstRun = () => gate.close();

export function useFirstRunGate(invoke: InvokeFn = bridgeInvoke): Decision {
  const { state, caps } = useAppState();
  useSyncExternalStore(gate.subscribe, gate.snapshot);
  const loaded = usePolicyLoader(caps, invoke);
  useEffect(() => {
    if (gate.latch.isLatched) return;
    // A service that does not answer in time never holds the window back.
    const timer = setTimeout(() => {
      gate.timedOut = true;
      gate.notify();
    }, DECISION_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, []);
  return gate.latch.decide({
    edition: state.daemon.edition,
    version: loaded.raw ? loaded.version : null,
    done: readDone(),
    timedOut: gate.timedOut,
    localPolicyStatus: state.daemon.localPolicyStatus,
  });
}

// ---- the flow ------------------------------------------------------------------------------

type Profile = { kind: "loading" } | { kind: "found"; path: string } | { kind: "failed" };
type Probe = { kind: "loading" } | { kind: "done"; exists: Record<string, boolean> } | { kind: "failed" };

function agentsLine(view: MonitoredView, supported: boolean): string {
  if (!supported) return "Ostrik can't list running agents right now.";
  switch (view.kind) {
    case "never-seen":
      return "Checking…";
    case "empty":
      return "No agents are running right now.";
    case "banner":
      return view.text;
    case "list": {
      const names = [...new Set(view.groups.filter((g) => !g.exited && g.name !== "other").map((g) => agentInfo(g.name).label))];
      return names.length ? names.join(", ") : "No agents are running right now.";
    }
    default:
      return "Ostrik can't list running agents right now.";
  }
}

export function OnboardingFlow({ onClose, invoke = bridgeInvoke }: { onClose: () => void; invoke?: InvokeFn }) {
  const { state, caps } = useAppState();
  const loaded = usePolicyLoader(caps, invoke);
  const d = usePolicyDraft(loaded, HOST, invoke);
  const [step, setStep] = useState(1);
  const [profile, setProfile] = useState<Profile>({ kind: "loading" });
  const [probe, setProbe] = useState<Probe>({ kind: "loading" });
  const [suggestions, setSuggestions] = useState<string[] | null>(null);
  const [picked, setPicked] = useState<string[]>([]);
  const [refused, setRefused] = useState<{ deny: AddedDeny; reason: string }[]>([]);
  const [pickerError, setPickerError] = useState<string | null>(null);
  const [prepError, setPrepError] = useState<string | null>(null);
  const [retryMessage, setRetryMessage] = useState<string | null>(null);
  const [demoPath, setDemoPath] = useState<string | null>(null);
  const [phase, setPhase] = useState<SavePhase>("idle");
  const [copied, setCopied] = useState(false);
  const [origin, setOrigin] = useState<Origin | null>(null);
  const [choices, setChoices] = useState<OnboardingChoices | null>(null);
  const [view, setView] = useState<MonitoredView>(NEVER_SEEN);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const policy = loaded.raw;
  useEffect(() => {
    if (policy && !choices) {
      const read = readChoices(policy);
      setOrigin({ policy, choices: read });
      setChoices(read);
    }
  }, [policy, choices]);

  useEffect(() => {
    invoke("user_profile_dir").then(
      (dir) => alive.current && setProfile(typeof dir === "string" && dir !== "" ? { kind: "found", path: dir } : { kind: "failed" }),
      (error) => {
        console.error("user_profile_dir failed", error);
        if (alive.current) setProfile({ kind: "failed" });
      },
    );
    invoke("block_demo_file").then(
      (p) => alive.current && setDemoPath(typeof p === "string" ? p : null),
      () => alive.current && setDemoPath(null),
    );
  }, [invoke]);

  // The catalogue probe, once the policy and the profile are known.
  const probed = useRef(false);
  useEffect(() => {
    if (probed.current || !policy || profile.kind === "loading") return;
    probed.current = true;
    if (profile.kind === "failed") return setProbe({ kind: "failed" });
    const rules = (Array.isArray(policy.file_rules) ? policy.file_rules : []).filter(isObject).filter((r) => r.vendor_group === PACK);
    const entries = rules.flatMap((r) => {
      const entry = SensitiveLocationCatalog.find((c) => c.id === r.id);
      return entry ? [{ id: entry.id, path: probePathFor(r, entry) }] : [];
    });
    if (entries.length === 0) return setProbe({ kind: "done", exists: {} });
    const root = profile.path.replace(/[\\/]+$/, "");
    invoke("paths_exist", { paths: entries.map((e) => `${root}\\${e.path}`) }).then(
      (reply) => {
        const flags = readPathsExist(reply, entries.length);
        if (!alive.current) return;
        setProbe(flags ? { kind: "done", exists: Object.fromEntries(entries.map((e, i) => [e.id, flags[i]!])) } : { kind: "failed" });
      },
      (error) => {
        console.error("paths_exist (catalog) failed", error);
        if (alive.current) setProbe({ kind: "failed" });
      },
    );
  }, [policy, profile, invoke]);

  // Project folder suggestions.
  useEffect(() => {
    if (profile.kind !== "found") return;
    const root = profile.path.replace(/[\\/]+$/, "");
    const paths = PROJECT_CANDIDATES.map((c) => (/^[A-Za-z]:\\/.test(c) ? c : `${root}\\${c}`));
    invoke("paths_exist", { paths }).then(
      (reply) => {
        const flags = readPathsExist(reply, paths.length);
        if (alive.current) setSuggestions(flags ? paths.filter((_, i) => flags[i]) : []);
      },
      (error) => {
        console.error("paths_exist (suggestions) failed", error);
        if (alive.current) setSuggestions([]);
      },
    );
  }, [profile, invoke]);

  // Step 2's running agents, every 5 s while it shows.
  useEffect(() => {
    if (step !== 2 || !caps.supportsWatchApplist) return;
    let last: MonitoredView | null = null;
    const poll = () =>
      invoke("ctl_get_watch_applist").then(
        (reply) => {
          last = monitoredViewFromReply(reply, last);
          if (alive.current) setView(last);
        },
        () => {
          last = monitoredViewFromReply(null, last);
          if (alive.current) setView(last);
        },
      );
    void poll();
    const timer = setInterval(() => void poll(), 5000);
    return () => clearInterval(timer);
  }, [step, caps.supportsWatchApplist, invoke]);

  const profilePath = profile.kind === "found" ? profile.path : null;

  const prepare = useCallback(() => {
    if (!policy || !origin || !choices) return;
    if (d.saveState.status === "applied" || d.saveState.status === "partial") return;
    const prepared = prepareChoices(policy, origin, choices, profilePath, defaultRandom.ruleId);
    setOrigin(prepared.origin);
    setChoices(prepared.choices);
    const result = d.resetAndApply(prepared.edits);
    setPrepError(result.ok ? null : (result.error ?? "unknown error"));
  }, [policy, origin, choices, profilePath, d]);

  // The save state machine.
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const refreshMark = useRef<{ doc: PolicyDoc | null; version: number } | null>(null);
  const feed = useCallback(
    (event: SaveEvent) => {
      const out = onboardingSaveStep(phaseRef.current, event);
      if (out.phase === phaseRef.current && out.effects.length === 0) return;
      if (out.phase === "retry" && phaseRef.current !== "retry") setRetryMessage(out.retryMessage ?? null);
      phaseRef.current = out.phase;
      setPhase(out.phase);
      for (const effect of out.effects) {
        if (effect === "save") {
          setRetryMessage(null);
          void d.save();
        } else if (effect === "markDone") writeDone();
        else if (effect === "close") onClose();
        else if (effect === "refresh") {
          refreshMark.current = { doc: loaded.raw, version: loaded.version };
          void loaded.refresh().then(() => {
            if (phaseRef.current === "reloading" && refreshMark.current) {
              // The same document object after the reload: nothing new arrived.
              setTimeout(() => {
                if (phaseRef.current === "reloading" && loadedRef.current.raw === refreshMark.current?.doc) feed({ type: "refreshFailed" });
              }, 0);
            }
          });
        } else if (effect === "reapply") prepare();
      }
    },
    [d, loaded, onClose, prepare],
  );
  const loadedRef = useRef(loaded);
  loadedRef.current = loaded;

  const lastStatus = useRef(d.saveState.status);
  useEffect(() => {
    if (d.saveState.status === lastStatus.current) return;
    lastStatus.current = d.saveState.status;
    const s = d.saveState as { status: string; message?: string };
    feed({ type: "saveSettled", status: s.status, message: s.message });
  }, [d.saveState, feed]);
  const firstDoc = useRef<PolicyDoc | null>(null);
  useEffect(() => {
    if (!loaded.raw) return;
    if (firstDoc.current === null) {
      firstDoc.current = loaded.raw;
      return;
    }
    if (phaseRef.current === "reloading") feed({ type: "policyReloaded", versionChanged: refreshMark.current?.version !== loaded.version });
  }, [loaded.raw, loaded.version, feed]);

  const go = (next: number) => {
    setPickerError(null);
    setRefused([]);
    if (next === 5) setRetryMessage(null);
    setStep(next);
  };
  useEffect(() => {
    if (step === 5) prepare();
  }, [step]); // eslint-disable-line react-hooks/exhaustive-deps

  const skip = () => {
    writeDone();
    onClose();
  };
  const busy = phase === "saving" || phase === "reloading";

  if (!policy || !choices) {
    if (loaded.error && !loaded.loading)
      return (
        <div className="ov-onboarding" data-testid="onboarding">
          <p>Ostrik couldn't read your policy.</p>
          <button type="button" className="ov-btn" onClick={skip}>
            Skip setup
          </button>
        </div>
      );
    return (
      <div className="ov-onboarding" data-testid="onboarding">
        <p>Loading…</p>
      </div>
    );
  }

  const pick = async (folders: boolean): Promise<string[] | null> => {
    setPickerError(null);
    try {
      const reply = await invoke("pick_paths", { folders });
      return Array.isArray(reply) ? reply.filter((p): p is string => typeof p === "string") : [];
    } catch (error) {
      console.error("pick_paths failed", error);
      setPickerError("Ostrik couldn't open the file picker.");
      return null;
    }
  };

  const addBlocks = async (folder: boolean) => {
    const paths = await pick(folder);
    if (!paths) return;
    const refusedNow: { deny: AddedDeny; reason: string }[] = [];
    const accepted: AddedDeny[] = [...choices.addedDenies];
    for (const path of paths) {
      const deny = { path, folder };
      const reason = addedDenyRefusal(deny, profilePath);
      if (reason) refusedNow.push({ deny, reason });
      else if (!accepted.some((a) => normalise(a.path) === normalise(path))) accepted.push(deny);
    }
    setRefused(refusedNow);
    setChoices({ ...choices, addedDenies: accepted });
  };

  const refusalOf = (folder: string) => projectFolderRefusal(folder, { policy, profile: profilePath, added: choices.addedDenies });
  const folderRows = (() => {
    const seen = new Set<string>();
    return [...(origin?.choices.projectFolders ?? []), ...(suggestions ?? []), ...picked, ...choices.projectFolders].filter((f) => {
      const k = normalise(f);
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
  })();
  const isChosen = (f: string) => choices.projectFolders.some((c) => normalise(c) === normalise(f));
  const setChosen = (f: string, on: boolean) =>
    setChoices({ ...choices, projectFolders: on ? [...choices.projectFolders.filter((c) => normalise(c) !== normalise(f)), f] : choices.projectFolders.filter((c) => normalise(c) !== normalise(f)) });

  const addFolders = async () => {
    const paths = await pick(true);
    if (!paths) return;
    setPicked((p) => [...p, ...paths]);
    const add = paths.filter((f) => refusalOf(f) === null && !isChosen(f));
    setChoices({ ...choices, projectFolders: [...choices.projectFolders, ...add] });
  };

  const sshRule = (Array.isArray(policy.file_rules) ? policy.file_rules : []).filter(isObject).find((r) => r.id === "deny-ssh" && r.vendor_group === PACK);
  const demoApplies =
    demoPath !== null &&
    sshRule !== undefined &&
    sshRule.action === "deny" &&
    typeof sshRule.path === "string" &&
    (sshRule.operation === undefined || sshRule.operation === "any" || sshRule.operation === "read") &&
    (choices.catalogEnabled["deny-ssh"] ?? sshRule.enabled !== false) &&
    testPath(demoPath, buildRows({ file_rules: [{ ...sshRule, enabled: true }] }, "file", "windows"), "file").index === 0;

  const shownCatalog = probe.kind === "done" ? SensitiveLocationCatalog.filter((c) => probe.exists[c.id] === true && c.id in choices.catalogEnabled) : [];
  const inAdvance = Object.entries(choices.catalogEnabled).filter(([id, on]) => on && !shownCatalog.some((c) => c.id === id)).length;
  const partialNote = state.daemon.driversPresent
    ? "Saved, but driver sync is incomplete — a restart may be needed."
    : "Policy saved. Drivers are not installed on this machine — rules are stored but not enforced.";

  let body;
  if (step === 1)
    body = (
      <>
        <h1>Welcome to Ostrik</h1>
        <p>A minute of setup. Every step can be skipped — the defaults are already protecting this PC.</p>
        <p>
          <strong>What Ostrik watches.</strong> AI coding agents and the processes they start, and nothing else.
        </p>
        <p>
          <strong>What happens by default.</strong> What agents do is logged. Only a short list of sensitive locations, such as your SSH keys and cloud credentials, is blocked.
        </p>
        <p>
          <strong>Where your data goes.</strong> Your policy and events stay on this PC.
        </p>
        <p className="ov-onb-note">
          Ostrik counts installs with a random install ID only. You can turn this off in{" "}
          <button type="button" className="ov-link" onClick={() => void invoke("open_settings_window", { section: "about" }).catch((e) => console.error("open_settings_window failed", e))}>
            Settings → About
          </button>
        </p>
      </>
    );
  else if (step === 2)
    body = (
      <>
        <h1>AI agents</h1>
        <p>Ostrik applies your policy to these agents and to everything they start.</p>
        <h2>Running now</h2>
        <p data-testid="agents-running">{agentsLine(view, caps.supportsWatchApplist)}</p>
        <h2>Ostrik covers these agents automatically when they start</h2>
        <ul className="ov-onb-agents">
          {COVERED_AGENTS.map((a) => (
            <li key={a.id}>{a.name}</li>
          ))}
        </ul>
      </>
    );
  else if (step === 3)
    body = (
      <>
        <h1>Sensitive locations</h1>
        <p>Agents are blocked from reading or changing these locations. Turn one off only if an agent you use needs it.</p>
        {probe.kind === "loading" ? <p>Checking this PC…</p> : null}
        <ul className="ov-onb-list" data-testid="catalog-rows">
          {shownCatalog.map((c) => (
            <li key={c.id} title={c.why}>
              <label>
                <input type="checkbox" role="switch" checked={choices.catalogEnabled[c.id] === true} onChange={(e) => setChoices({ ...choices, catalogEnabled: { ...choices.catalogEnabled, [c.id]: e.target.checked } })} />{" "}
                {c.label}
              </label>
              <span className="ov-onb-sub">{c.impact}</span>
            </li>
          ))}
        </ul>
        {probe.kind !== "loading" && inAdvance > 0 ? <p data-testid="in-advance">{inAdvanceLine(inAdvance, probe.kind === "done")}</p> : null}
        <h2>Protect something else</h2>
        <ul className="ov-onb-list">
          {choices.addedDenies.map((a) => (
            <li key={a.path}>
              {a.folder ? "Folder" : "File"} <span className="ov-mono">{a.path}</span>{" "}
              <button type="button" className="ov-btn" onClick={() => setChoices({ ...choices, addedDenies: choices.addedDenies.filter((x) => x !== a) })}>
                Remove
              </button>
            </li>
          ))}
          {refused.map((r) => (
            <li key={`refused-${r.deny.path}`}>
              {r.deny.folder ? "Folder" : "File"} <span className="ov-mono">{r.deny.path}</span> <span className="ov-danger-text">{r.reason}</span>
            </li>
          ))}
        </ul>
        <button type="button" className="ov-btn" onClick={() => void addBlocks(true)}>
          Add folder…
        </button>{" "}
        <button type="button" className="ov-btn" onClick={() => void addBlocks(false)}>
          Add file…
        </button>
      </>
    );
  else if (step === 4)
    body = (
      <>
        <h1>Project folders</h1>
        <p>
          Tick the folders your projects live in. Nothing agents do in these folders is logged: reads, writes, deletes and renames. Rules are checked from the top, so a block you add later
          for a file inside one of these folders only works once you move it above the folder's rule in Policy.
        </p>
        {profile.kind === "failed" ? <p className="ov-danger-text">Ostrik couldn't find your user folder, so project folders can't be added right now.</p> : null}
        {profile.kind === "found" && suggestions === null ? <p>Looking for project folders…</p> : null}
        <ul className="ov-onb-list" data-testid="project-rows">
          {folderRows.map((f) => {
            const refusal = refusalOf(f);
            return (
              <li key={normalise(f)}>
                <label>
                  <input type="checkbox" aria-label={`Don't log agent activity in ${f}`} checked={isChosen(f) && refusal === null} disabled={refusal !== null} onChange={(e) => setChosen(f, e.target.checked)} />{" "}
                  <span className="ov-mono">{f}</span>
                </label>
                {refusal ? <span className="ov-danger-text"> {refusal}</span> : null}
              </li>
            );
          })}
        </ul>
        {folderRows.length === 0 && suggestions !== null ? <p>No common project folders were found. Add yours below.</p> : null}
        <button type="button" className="ov-btn" disabled={profile.kind !== "found"} onClick={() => void addFolders()}>
          Add folder…
        </button>
      </>
    );
  else
    body = (
      <>
        <h1>You're all set</h1>
        {prepError ? <p className="ov-danger-text" role="alert">{`Ostrik couldn't prepare your choices (${prepError}). Go Back and try again, or Skip to keep the defaults.`}</p> : null}
        {retryMessage ? <p className="ov-danger-text" role="alert">{retryMessage}</p> : null}
        {phase === "doneWithNote" ? <p className="ov-onb-note">{partialNote}</p> : null}
        <p>Ostrik lives in the system tray, next to the clock (it may be behind the ^ arrow). When Ostrik blocks something, it shows up in the tray's Recent activity.</p>
        <p>You can change any of these choices later under Policy.</p>
        {demoApplies ? (
          <div className="ov-onb-demo" data-testid="demo">
            <h2>See a block happen</h2>
            <span className="ov-mono">{DEMO_TEXT}</span>{" "}
            <button
              type="button"
              className="ov-btn"
              onClick={() =>
                void navigator.clipboard?.writeText(DEMO_TEXT).then(
                  () => setCopied(true),
                  () => {},
                )
              }
            >
              {copied ? "Copied" : "Copy"}
            </button>
          </div>
        ) : null}
        {phase !== "doneWithNote" ? <p>{d.isDirty ? "Finish saves your choices. Windows will ask for permission once." : "Nothing to save — Finish keeps the defaults."}</p> : null}
      </>
    );

  return (
    <div className="ov-onboarding" data-testid="onboarding" data-step={step}>
      <div className="ov-onb-body">
        {body}
        {pickerError ? <p className="ov-danger-text" role="alert">{pickerError}</p> : null}
      </div>
      <footer className="ov-onb-foot">
        {phase === "doneWithNote" ? (
          <button type="button" className="ov-btn ov-btn-primary" onClick={() => feed({ type: "close" })}>
            Close
          </button>
        ) : (
          <>
            <button type="button" className="ov-btn" disabled={busy} onClick={skip}>
              Skip setup
            </button>
            <span className="ov-onb-step">{`Step ${step} of 5`}</span>
            {step > 1 ? (
              <button type="button" className="ov-btn" disabled={busy} onClick={() => go(step - 1)}>
                Back
              </button>
            ) : null}
            {step < 5 ? (
              <button type="button" className="ov-btn ov-btn-primary" onClick={() => go(step + 1)}>
                Next
              </button>
            ) : (
              <button type="button" className="ov-btn ov-btn-primary" disabled={busy || prepError !== null} onClick={() => feed({ type: "finish", dirty: d.isDirty })}>
                {finishLabel(phase)}
              </button>
            )}
          </>
        )}
      </footer>
    </div>
  );
}
