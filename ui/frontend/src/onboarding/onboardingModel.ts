// The first-run flow as plain code: whether it shows, the catalogue of protectable locations, the
// choices read from a policy and written back as edits, the refusals of picked paths, and the save
// steps. OnboardingFlow.tsx renders the five steps from these.
import { isObject } from "../json";
import type { PolicyEdit } from "../policy/edits";
import { validateRuleForm } from "../policy/validateRuleForm";
import { isUserKey, nonEmptyText, type PolicyDoc, type Rule } from "../policy/policyDoc";

export const DONE_KEY = "ostrik.onboarding.done";
export const DECISION_TIMEOUT_MS = 10_000;
export const PACK = "sensitive-home-dirs";
export const PROJECT_PREFIX = "wizard-project-";
/** The cargo package registry's name, as the two rows of its token files are labelled. */
export const CARGO_REGISTRY = "crates.io";

export interface CatalogEntry {
  id: string;
  label: string;
  why: string;
  impact: string;
  probe: string;
}

export const SensitiveLocationCatalog: CatalogEntry[] = [
  { id: "deny-ssh", label: "SSH keys", why: "SSH private keys log you into servers and git hosts.", impact: "Agents can't use ssh or git-over-ssh while this is on.", probe: ".ssh" },
  { id: "deny-aws", label: "AWS credentials", why: "These files hold the keys to your AWS account.", impact: "Agents can't run the aws command while this is on.", probe: ".aws" },
  { id: "deny-gnupg", label: "GPG keys", why: "GPG private keys sign your commits and decrypt your files.", impact: "Agents can't sign or decrypt with your GPG keys while this is on.", probe: ".gnupg" },
  { id: "deny-netrc", label: "netrc credentials", why: "The .netrc file stores plain-text logins for curl and git.", impact: "curl and git can't use netrc logins for agents while this is on.", probe: ".netrc" },
  { id: "deny-netrc-win", label: "netrc credentials (_netrc)", why: "The _netrc file stores plain-text logins for curl and git on Windows.", impact: "curl and git can't use netrc logins for agents while this is on.", probe: "_netrc" },
  { id: "deny-gh", label: "GitHub CLI token", why: "Lets anything that reads it act as you on GitHub.", impact: "Agents can't use gh while this is on.", probe: ".config\\gh" },
  { id: "deny-gh-appdata", label: "GitHub CLI token (AppData)", why: "Lets anything that reads it act as you on GitHub.", impact: "Agents can't use gh while this is on.", probe: "AppData\\Roaming\\GitHub CLI" },
  { id: "deny-kube", label: "Kubernetes credentials", why: "The kubeconfig file can give access to your clusters.", impact: "Agents can't use kubectl while this is on.", probe: ".kube\\config" },
  { id: "deny-rclone", label: "rclone remotes", why: "rclone.conf stores the logins for your cloud storage.", impact: "Agents can't use rclone while this is on.", probe: ".config\\rclone\\rclone.conf" },
  { id: "deny-rclone-appdata", label: "rclone remotes (AppData)", why: "rclone.conf stores the logins for your cloud storage.", impact: "Agents can't use rclone while this is on.", probe: "AppData\\Roaming\\rclone\\rclone.conf" },
  { id: "deny-gnupg-appdata", label: "GPG keys (Gpg4win)", why: "Gpg4win keeps your GPG private keys here.", impact: "Agents can't sign or decrypt with your GPG keys while this is on.", probe: "AppData\\Roaming\\gnupg" },
  { id: "deny-git-credentials", label: "Git stored credentials", why: "This file keeps your git passwords and tokens in plain text.", impact: "Agents can't push over HTTPS with the git credential store while this is on.", probe: ".git-credentials" },
  { id: "deny-git-credentials-xdg", label: "Git stored credentials (.config)", why: "git's credential store can keep your passwords and tokens here in plain text.", impact: "Agents can't push over HTTPS with the git credential store while this is on.", probe: ".config\\git\\credentials" },
  { id: "deny-azure", label: "Azure CLI tokens", why: "These tokens let anything that reads them act as you in Azure.", impact: "Agents can't use az while this is on.", probe: ".azure" },
  { id: "deny-gcloud", label: "Google Cloud credentials", why: "These files let anything that reads them act as you in Google Cloud.", impact: "Agents can't use gcloud while this is on.", probe: ".config\\gcloud" },
  { id: "deny-gcloud-appdata", label: "Google Cloud credentials (AppData)", why: "These files let anything that reads them act as you in Google Cloud.", impact: "Agents can't use gcloud while this is on.", probe: "AppData\\Roaming\\gcloud" },
  { id: "deny-docker-config", label: "Docker registry logins", why: "config.json can hold the logins for your container registries.", impact: "Agents can't pull or push private images while this is on.", probe: ".docker\\config.json" },
  { id: "deny-cargo-credentials-toml", label: `${CARGO_REGISTRY} token`, why: "This token lets anything that reads it publish crates as you.", impact: "Agents can't run cargo publish while this is on.", probe: ".cargo\\credentials.toml" },
  { id: "deny-cargo-credentials", label: `${CARGO_REGISTRY} token (older file)`, why: "This token lets anything that reads it publish crates as you.", impact: "Agents can't run cargo publish while this is on.", probe: ".cargo\\credentials" },
  { id: "deny-pypirc", label: "PyPI token", why: "This token lets anything that reads it upload packages as you.", impact: "Agents can't run twine upload while this is on.", probe: ".pypirc" },
  { id: "deny-terraform-credentials", label: "Terraform Cloud token", why: "This token lets anything that reads it use your Terraform Cloud account.", impact: "Agents can't start remote Terraform runs while this is on.", probe: ".terraform.d\\credentials.tfrc.json" },
  { id: "deny-password-store", label: "pass password store", why: "This folder holds your encrypted passwords.", impact: "Agents can't read your stored passwords while this is on.", probe: ".password-store" },
  { id: "deny-dpapi-protect", label: "Windows DPAPI master keys", why: "These keys unlock the secrets that Windows protects for you.", impact: "In testing, Windows sign-in and password features kept working with this on.", probe: "AppData\\Roaming\\Microsoft\\Protect" },
  { id: "deny-win-credentials-roaming", label: "Windows credential store (roaming)", why: "Windows keeps saved logins here.", impact: "Agents can't read your saved Windows logins from this folder.", probe: "AppData\\Roaming\\Microsoft\\Credentials" },
  { id: "deny-win-credentials-local", label: "Windows credential store (local)", why: "Windows keeps saved logins here.", impact: "In testing, Windows sign-in and password features kept working with this on.", probe: "AppData\\Local\\Microsoft\\Credentials" },
  { id: "deny-win-vault", label: "Windows Vault", why: "Windows keeps saved web and app passwords here.", impact: "In testing, Windows sign-in and password features kept working with this on.", probe: "AppData\\Local\\Microsoft\\Vault" },
  { id: "deny-chrome-profile", label: "Chrome profile", why: "Your Chrome profile holds saved passwords and logged-in sessions.", impact: "A browser an agent starts with your own profile won't open; browsers with a separate profile still work.", probe: "AppData\\Local\\Google\\Chrome\\User Data" },
  { id: "deny-edge-profile", label: "Edge profile", why: "Your Edge profile holds saved passwords and logged-in sessions.", impact: "A browser an agent starts with your own profile won't open; browsers with a separate profile still work.", probe: "AppData\\Local\\Microsoft\\Edge\\User Data" },
  { id: "deny-brave-profile", label: "Brave profile", why: "Your Brave profile holds saved passwords and logged-in sessions.", impact: "A browser an agent starts with your own profile won't open; browsers with a separate profile still work.", probe: "AppData\\Local\\BraveSoftware" },
  { id: "deny-firefox-profiles", label: "Firefox profiles", why: "Your Firefox profiles hold saved passwords and logged-in sessions.", impact: "A browser an agent starts with your own profile won't open; browsers with a separate profile still work.", probe: "AppData\\Roaming\\Mozilla\\Firefox\\Profiles" },
  { id: "deny-1password", label: "1Password data", why: "This folder holds your 1Password data on this PC.", impact: "Password-manager CLIs run by agents may fail.", probe: "AppData\\Local\\1Password" },
  { id: "deny-bitwarden", label: "Bitwarden data", why: "This folder holds your Bitwarden data on this PC.", impact: "Password-manager CLIs run by agents may fail.", probe: "AppData\\Roaming\\Bitwarden" },
  { id: "deny-bitwarden-store", label: "Bitwarden data (Microsoft Store version)", why: "This folder holds your Bitwarden data when Bitwarden came from the Microsoft Store.", impact: "Password-manager CLIs run by agents may fail.", probe: "AppData\\Local\\Packages\\8bitSolutionsLLC.bitwardendesktop_h4e712dmw3xyy\\LocalCache\\Roaming\\Bitwarden" },
  { id: "deny-npmrc", label: "npm config and tokens", why: ".npmrc can hold the tokens for your private npm registries.", impact: "npm run by agents ignores this file while this is on: public installs still work, but private registries, tokens and proxy settings don't apply.", probe: ".npmrc" },
];

const CATALOG_IDS = new Set(SensitiveLocationCatalog.map((c) => c.id));

export const PROJECT_CANDIDATES = ["source\\repos", "code", "projects", "dev", "src", "repos", "git", "Documents\\GitHub", "C:\\dev", "C:\\src", "C:\\code"];

export const COVERED_AGENTS = [
  { id: "claude", name: "Claude Desktop" },
  { id: "claude-code", name: "Claude Code" },
  { id: "cursor", name: "Cursor" },
  { id: "codex", name: "Codex" },
  { id: "antigravity", name: "Antigravity" },
  { id: "copilot", name: "GitHub Copilot" },
];

// ---- the done flag and the decision ---------------------------------------------------------

export function readDone(storage: () => Storage = () => localStorage): boolean {
  try {
    return storage().getItem(DONE_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeDone(storage: () => Storage = () => localStorage): void {
  try {
    storage().setItem(DONE_KEY, "1");
  } catch {
    // Storage that is unavailable only means the flow may show again.
  }
}

export type Decision = "pending" | "show" | "hide";

export interface DecisionInput {
  edition: "solo" | "fleet" | "unknown";
  version: number | null;
  done: boolean;
  timedOut: boolean;
  localPolicyStatus: string | null;
}

export function firstRunDecision(i: DecisionInput): Decision {
  if (i.done || i.edition === "fleet" || i.timedOut || i.localPolicyStatus === "invalid") return "hide";
  if (i.version === null || i.edition === "unknown") return "pending";
  if (i.edition === "solo" && i.version <= 1) return "show";
  return "hide";
}

/** Keeps the first decision that is not "pending" for the life of the page. */
export class DecisionLatch {
  private latched: Decision | null = null;
  decide(input: DecisionInput): Decision {
    if (this.latched !== null) return this.latched;
    const d = firstRunDecision(input);
    if (d !== "pending") this.latched = d;
    return d;
  }
  close(): void {
    this.latched = "hide";
  }
  get isLatched(): boolean {
    return this.latched !== null;
  }
}

// ---- paths ----------------------------------------------------------------------------------

const trimSeparators = (p: string) => p.replace(/[\\/]+$/, "");
/** Trimmed, forward slashes turned, trailing separators removed, lower case. */
export const normalise = (p: string) => trimSeparators(p.trim().replace(/\//g, "\\")).toLowerCase();
const inside = (path: string, folder: string) => path === folder || path.startsWith(`${folder}\\`);

// ---- rules and choices ----------------------------------------------------------------------

export interface AddedDeny {
  path: string;
  folder: boolean;
}

export interface OnboardingChoices {
  catalogEnabled: Record<string, boolean>;
  addedDenies: AddedDeny[];
  projectFolders: string[];
}

const fileRules = (policy: PolicyDoc | null): Rule[] => (policy && Array.isArray(policy.file_rules) ? policy.file_rules.filter(isObject) : []);
const catalogRules = (policy: PolicyDoc | null) => fileRules(policy).filter((r) => r.vendor_group === PACK && typeof r.id === "string" && CATALOG_IDS.has(r.id));

export function isProjectFolderRule(rule: Rule): boolean {
  const packRule = nonEmptyText(rule.vendor_group) && !isUserKey(rule.vendor_group);
  return typeof rule.id === "string" && rule.id.startsWith(PROJECT_PREFIX) && !packRule && rule.action === "allow" && rule.no_event === true && rule.operation === "any";
}

const folderOfRule = (rule: Rule): string | null => (typeof rule.path === "string" && rule.path.endsWith("\\**") ? rule.path.slice(0, -3) : null);

export function projectFolderRule(folder: string, id: string): Rule {
  return { id: `${PROJECT_PREFIX}${id}`, action: "allow", no_event: true, enabled: true, path: `${trimSeparators(folder.trim())}\\**`, operation: "any" };
}

export function addedDenyRule(deny: AddedDeny, id: string): Rule {
  const path = deny.folder ? `${trimSeparators(deny.path.trim())}\\**` : deny.path.trim();
  return { id, action: "deny", no_event: false, enabled: true, path, operation: "any" };
}

/** The choices a policy already holds: catalogue switches and the flow's own project folders. */
export function readChoices(policy: PolicyDoc | null): OnboardingChoices {
  const catalogEnabled: Record<string, boolean> = {};
  for (const r of catalogRules(policy)) catalogEnabled[r.id as string] = r.enabled !== false;
  const rules = fileRules(policy);
  const idCount = new Map<string, number>();
  for (const r of rules) if (typeof r.id === "string") idCount.set(r.id, (idCount.get(r.id) ?? 0) + 1);
  const projectFolders: string[] = [];
  for (const r of rules) {
    if (!isProjectFolderRule(r) || r.enabled === false || idCount.get(r.id as string) !== 1) continue;
    const folder = folderOfRule(r);
    if (folder) projectFolders.push(folder);
  }
  return { catalogEnabled, addedDenies: [], projectFolders };
}

// ---- refusals -------------------------------------------------------------------------------

/** What the rule editor would say about a file rule with this path, or null. */
function ruleProblem(path: string, action: "allow" | "deny"): string | null {
  const errors = validateRuleForm({ kind: "file", id: "", action, enabled: true, path, operation: "any" }, "windows");
  return errors[0]?.message ?? null;
}

const SYSTEM_ROOTS = ["windows", "program files", "program files (x86)", "programdata"];
const WHOLE_PROFILE = "That's your whole user folder. Pick the folder your projects live in.";
const isBareDrive = (p: string) => /^[a-z]:$/.test(p);
const isDriveProfile = (p: string) => /^[a-z]:\\[^\\]/.test(p);
const usersFolderOf = (p: string) => (/^[a-z]:\\users$/.test(p) ? true : false);

/** Block paths of a policy and the added blocks, as folders: the profile put in for C:\Users\*, cut at the first star. */
export function blockFolders(policy: PolicyDoc | null, added: AddedDeny[], profile: string): string[] {
  const paths = fileRules(policy)
    .filter((r) => r.action === "deny" && typeof r.path === "string")
    .map((r) => r.path as string)
    .concat(added.map((a) => (a.folder ? `${a.path}\\**` : a.path)));
  const prof = normalise(profile);
  return paths
    .map((p) => {
      let n = normalise(p).replace(/^[a-z]:\\users\\[^\\*]*\*[^\\]*(?=\\|$)/, prof);
      const star = n.indexOf("*");
      if (star >= 0) n = n.slice(0, star);
      return trimSeparators(n);
    })
    .filter((p) => p !== "");
}

export function projectFolderRefusal(folder: string, opts: { policy: PolicyDoc | null; profile: string | null; added: AddedDeny[] }): string | null {
  const existing = readChoices(opts.policy).projectFolders.map(normalise);
  if (existing.includes(normalise(folder))) return null;
  if (opts.profile === null) return "Ostrik couldn't find your user folder.";
  const f = normalise(folder);
  const prof = normalise(opts.profile);
  if (!isDriveProfile(prof)) return WHOLE_PROFILE;
  if (isBareDrive(f)) return "Pick a project folder, not a whole drive.";
  if (usersFolderOf(f) || f === prof) return WHOLE_PROFILE;
  const drive = f.slice(0, 2);
  if (SYSTEM_ROOTS.some((root) => inside(f, `${drive}\\${root}`))) return "System folders can't be used as project folders.";
  if (inside(f, `${prof}\\appdata`)) return "App data folders can't be used as project folders.";
  for (const block of blockFolders(opts.policy, opts.added, opts.profile)) {
    if (inside(f, block) || inside(block, f)) return "This folder contains, or is inside, a protected location.";
  }
  return ruleProblem(projectFolderRule(folder, "x").path as string, "allow");
}

export function addedDenyRefusal(deny: AddedDeny, profile: string | null): string | null {
  if (deny.path.trim() === "") return "Pick a file or folder.";
  const p = normalise(deny.path);
  const prof = profile === null ? "" : normalise(profile);
  const smaller = "Blocking it would stop every agent from working. Pick a smaller folder.";
  if (isBareDrive(p) || /^[a-z]:$/.test(p.replace(/\\$/, ""))) return `That's a whole drive. ${smaller}`;
  const userFolder = usersFolderOf(p) || (isDriveProfile(prof) ? p === prof : /^[a-z]:\\users\\[^\\]+$/.test(p));
  if (userFolder) return `That's your whole user folder. ${smaller}`;
  if (SYSTEM_ROOTS.some((root) => p === `${p.slice(0, 2)}\\${root}`)) return `That's a system folder. ${smaller}`;
  return ruleProblem(addedDenyRule(deny, "x").path as string, "deny");
}

// ---- preparing the edits --------------------------------------------------------------------

export interface Origin {
  policy: PolicyDoc;
  choices: OnboardingChoices;
}

const uniqueCaseless = (list: string[]) => {
  const seen = new Set<string>();
  return list.filter((p) => {
    const k = normalise(p);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
};

/** The user's changes against the old origin, carried onto the choices of a fresh policy. */
export function rebaseChoices(origin: Origin, current: OnboardingChoices, fresh: PolicyDoc): Origin {
  const freshChoices = readChoices(fresh);
  const catalogEnabled = { ...freshChoices.catalogEnabled };
  for (const [id, on] of Object.entries(current.catalogEnabled)) {
    if (id in catalogEnabled && origin.choices.catalogEnabled[id] !== on) catalogEnabled[id] = on;
  }
  const before = new Set(origin.choices.projectFolders.map(normalise));
  const now = new Set(current.projectFolders.map(normalise));
  const added = current.projectFolders.filter((f) => !before.has(normalise(f)));
  const removed = new Set(origin.choices.projectFolders.filter((f) => !now.has(normalise(f))).map(normalise));
  const projectFolders = uniqueCaseless([...freshChoices.projectFolders, ...added]).filter((f) => !removed.has(normalise(f)));
  const choices = { catalogEnabled, addedDenies: current.addedDenies, projectFolders };
  return { policy: fresh, choices };
}

export function buildEdits(policy: PolicyDoc, choices: OnboardingChoices, newId: () => string): PolicyEdit[] {
  const edits: PolicyEdit[] = [];
  for (const r of catalogRules(policy)) {
    const id = r.id as string;
    const on = r.enabled !== false;
    if (id in choices.catalogEnabled && choices.catalogEnabled[id] !== on) edits.push({ type: "setVendorRuleEnabled", kind: "file", id, enabled: choices.catalogEnabled[id]! });
  }
  for (const deny of choices.addedDenies) edits.push({ type: "addUser", kind: "file", rule: addedDenyRule(deny, newId()) });
  const rules = fileRules(policy).filter(isProjectFolderRule);
  const covered = new Set(rules.filter((r) => r.enabled !== false).map(folderOfRule).filter((f): f is string => f !== null).map(normalise));
  const chosen = uniqueCaseless(choices.projectFolders.map((f) => trimSeparators(f.trim())));
  for (const folder of chosen) if (!covered.has(normalise(folder))) edits.push({ type: "addUser", kind: "file", rule: projectFolderRule(folder, newId()) });
  const chosenKeys = new Set(chosen.map(normalise));
  for (const r of rules) {
    const folder = folderOfRule(r);
    if (folder === null || !chosenKeys.has(normalise(folder))) edits.push({ type: "removeUser", kind: "file", id: r.id as string });
  }
  return edits;
}

export interface Prepared {
  origin: Origin;
  choices: OnboardingChoices;
  edits: PolicyEdit[];
}

/** Rebases onto the loaded policy when it changed, drops what is now refused, and builds the edits. */
export function prepareChoices(loaded: PolicyDoc, origin: Origin, current: OnboardingChoices, profile: string | null, newId: () => string): Prepared {
  let base = origin;
  let choices = current;
  if (loaded !== origin.policy) {
    base = rebaseChoices(origin, current, loaded);
    choices = base.choices;
  }
  const addedDenies = choices.addedDenies.filter((d) => addedDenyRefusal(d, profile) === null);
  const projectFolders = choices.projectFolders.filter((f) => projectFolderRefusal(f, { policy: loaded, profile, added: addedDenies }) === null);
  choices = { ...choices, addedDenies, projectFolders };
  return { origin: base, choices, edits: buildEdits(loaded, choices, newId) };
}

// ---- finishing ------------------------------------------------------------------------------

export type SavePhase = "idle" | "saving" | "reloading" | "retry" | "done" | "doneWithNote";
export type SaveEvent =
  | { type: "finish"; dirty: boolean }
  | { type: "saveSettled"; status: string; message?: string }
  | { type: "policyReloaded"; versionChanged: boolean }
  | { type: "refreshFailed" }
  | { type: "close" };
export type SaveEffect = "save" | "markDone" | "close" | "refresh" | "reapply";

export function onboardingSaveStep(phase: SavePhase, event: SaveEvent): { phase: SavePhase; effects: SaveEffect[]; retryMessage?: string } {
  if ((phase === "idle" || phase === "retry") && event.type === "finish")
    return event.dirty ? { phase: "saving", effects: ["save"] } : { phase: "done", effects: ["markDone", "close"] };
  if (phase === "saving" && event.type === "saveSettled") {
    switch (event.status) {
      case "applied":
        return { phase: "done", effects: ["markDone", "close"] };
      case "partial":
        return { phase: "doneWithNote", effects: ["markDone"] };
      case "cancelled":
        return { phase: "retry", effects: [], retryMessage: "Saving was cancelled, so nothing changed yet. Press Retry to save your choices." };
      case "error":
        return { phase: "retry", effects: [], retryMessage: `Ostrik couldn't save your choices (${event.message ?? ""}). Press Retry to try again.` };
      case "conflict":
        return { phase: "reloading", effects: ["refresh"] };
    }
  }
  if (phase === "reloading" && event.type === "policyReloaded")
    return {
      phase: "retry",
      effects: ["reapply"],
      retryMessage: event.versionChanged
        ? "Your policy changed while setup was open. Review and press Finish again."
        : "Ostrik couldn't save these settings. Check the paths you added and try again.",
    };
  if (phase === "reloading" && event.type === "refreshFailed") return { phase: "retry", effects: [], retryMessage: "Ostrik couldn't reload your policy. Press Retry to try again." };
  if (phase === "doneWithNote" && event.type === "close") return { phase: "done", effects: ["close"] };
  return { phase, effects: [] };
}

export function finishLabel(phase: SavePhase): string {
  return phase === "saving" ? "Saving…" : phase === "reloading" ? "Reloading…" : phase === "retry" ? "Retry" : "Finish";
}

/** The probe path of a catalogue rule: its own folder under the profile when written so, else the catalogue's. */
export function probePathFor(rule: Rule, entry: CatalogEntry): string {
  const path = typeof rule.path === "string" ? rule.path : "";
  const m = /^C:\\Users\\\*\\(.+)$/i.exec(path);
  if (m) {
    const rest = m[1]!.replace(/(^|\\)\*\*$/, "");
    if (rest !== "") return rest;
  }
  return entry.probe;
}

export function readPathsExist(reply: unknown, n: number): boolean[] | null {
  return Array.isArray(reply) && reply.length === n && reply.every((b) => typeof b === "boolean") ? reply : null;
}

export function inAdvanceLine(n: number, probeOk: boolean): string {
  if (probeOk) return n === 1 ? "1 more location that isn't on this PC yet is protected in advance." : `${n} more locations that aren't on this PC yet are protected in advance.`;
  return n === 1 ? "1 location is protected in advance." : `${n} locations are protected in advance.`;
}
