import {
  DecisionLatch,
  SensitiveLocationCatalog,
  addedDenyRefusal,
  buildEdits,
  firstRunDecision,
  inAdvanceLine,
  onboardingSaveStep,
  prepareChoices,
  probePathFor,
  projectFolderRefusal,
  readChoices,
  readPathsExist,
  type DecisionInput,
} from "../../src/onboarding/onboardingModel";
import { StarterRules } from "../../src/rulesFile/rulesFile";

const base: DecisionInput = { edition: "solo", version: 1, done: false, timedOut: false, localPolicyStatus: "ok" };
const PROFILE = "C:\\Users\\ana";

describe("decision", () => {
  it.each([
    [{}, "show"],
    [{ version: 0 }, "show"],
    [{ version: 2 }, "hide"],
    [{ done: true }, "hide"],
    [{ edition: "fleet" }, "hide"],
    [{ timedOut: true, version: null }, "hide"],
    [{ localPolicyStatus: "invalid" }, "hide"],
    [{ version: null }, "pending"],
    [{ edition: "unknown" }, "pending"],
  ] as const)("%j", (over, out) => {
    expect(firstRunDecision({ ...base, ...over })).toBe(out);
  });

  it("the latch keeps the first settled decision; close hides", () => {
    const latch = new DecisionLatch();
    expect(latch.decide({ ...base, version: null })).toBe("pending");
    expect(latch.decide(base)).toBe("show");
    expect(latch.decide({ ...base, done: true })).toBe("show");
    latch.close();
    expect(latch.decide(base)).toBe("hide");
  });
});

describe("catalogue", () => {
  it("has the 34 rows of the shipped pack, in its order", () => {
    const shipped = (StarterRules.file_rules as Record<string, unknown>[]).filter((r) => r.vendor_group === "sensitive-home-dirs").map((r) => r.id);
    expect(SensitiveLocationCatalog.map((c) => c.id)).toEqual(shipped);
    expect(SensitiveLocationCatalog.length).toBe(34);
    expect(SensitiveLocationCatalog.find((c) => c.id === "deny-cargo-credentials")!.label).toBe("crates.io token (older file)");
  });

  it.each([
    [{ path: "C:\\Users\\*\\.ssh\\**" }, ".ssh"],
    [{ path: "C:\\Users\\*\\.kube\\config" }, ".kube\\config"],
    [{ path: "C:\\Users\\*\\**" }, ".ssh"],
    [{ path: "D:\\keys\\**" }, ".ssh"],
    [{}, ".ssh"],
  ])("probe of %j", (rule, probe) => {
    expect(probePathFor(rule, SensitiveLocationCatalog[0]!)).toBe(probe);
  });

  it("paths_exist answers of the wrong shape are refused", () => {
    expect(readPathsExist([true, false], 2)).toEqual([true, false]);
    expect(readPathsExist([true], 2)).toBeNull();
    expect(readPathsExist([true, "no"], 2)).toBeNull();
    expect(readPathsExist({}, 0)).toBeNull();
    expect(inAdvanceLine(1, true)).toBe("1 more location that isn't on this PC yet is protected in advance.");
    expect(inAdvanceLine(3, false)).toBe("3 locations are protected in advance.");
  });
});

const project = (id: string, folder: string, over: Record<string, unknown> = {}) => ({ id, action: "allow", no_event: true, enabled: true, path: `${folder}\\**`, operation: "any", ...over });

describe("choices", () => {
  it("read from a policy: catalogue switches and the flow's own project folders only", () => {
    const policy = {
      file_rules: [
        ...(StarterRules.file_rules as Record<string, unknown>[]).slice(0, 2),
        { ...(StarterRules.file_rules as Record<string, unknown>[])[2]!, enabled: false },
        project("wizard-project-a", "C:\\code"),
        project("wizard-project-b", "C:\\off", { enabled: false }),
        project("wizard-project-c", "C:\\dup"),
        project("wizard-project-c", "C:\\dup2"),
        project("wizard-project-d", "C:\\logged", { no_event: false }),
        project("other", "C:\\other"),
      ],
    };
    expect(readChoices(policy)).toEqual({ catalogEnabled: { "deny-ssh": true, "deny-aws": true, "deny-gnupg": false }, addedDenies: [], projectFolders: ["C:\\code"] });
  });

  it("edits in order: switches, added blocks, new folders once ignoring case, removed folders", () => {
    const policy = { file_rules: [...(StarterRules.file_rules as Record<string, unknown>[]).slice(0, 2), project("wizard-project-old", "C:\\old"), project("wizard-project-keep", "C:\\keep")] };
    let n = 0;
    const edits = buildEdits(
      policy,
      { catalogEnabled: { "deny-ssh": false, "deny-aws": true }, addedDenies: [{ path: " D:\\secret\\ ", folder: true }], projectFolders: ["C:\\Keep", "D:\\work\\", "d:\\WORK"] },
      () => `id${n++}`,
    );
    expect(edits).toEqual([
      { type: "setVendorRuleEnabled", kind: "file", id: "deny-ssh", enabled: false },
      { type: "addUser", kind: "file", rule: { id: "id0", action: "deny", no_event: false, enabled: true, path: "D:\\secret\\**", operation: "any" } },
      { type: "addUser", kind: "file", rule: { id: "wizard-project-id1", action: "allow", no_event: true, enabled: true, path: "D:\\work\\**", operation: "any" } },
      { type: "removeUser", kind: "file", id: "wizard-project-old" },
    ]);
  });

  it("prepare rebases onto a changed policy: user changes win, fresh folders first, removed ones stay removed", () => {
    const oldPolicy = { file_rules: [...(StarterRules.file_rules as Record<string, unknown>[]).slice(0, 2), project("wizard-project-a", "C:\\a")] };
    const origin = { policy: oldPolicy, choices: readChoices(oldPolicy) };
    const current = { catalogEnabled: { "deny-ssh": false, "deny-aws": true }, addedDenies: [], projectFolders: ["C:\\b"] };
    const fresh = {
      file_rules: [
        { ...(StarterRules.file_rules as Record<string, unknown>[])[0]!, enabled: true },
        { ...(StarterRules.file_rules as Record<string, unknown>[])[1]!, enabled: false },
        project("wizard-project-a", "C:\\a"),
        project("wizard-project-f", "C:\\f"),
      ],
    };
    let n = 0;
    const out = prepareChoices(fresh, origin, current, PROFILE, () => `n${n++}`);
    expect(out.choices.catalogEnabled).toEqual({ "deny-ssh": false, "deny-aws": false });
    expect(out.choices.projectFolders).toEqual(["C:\\f", "C:\\b"]);
    expect(out.origin.policy).toBe(fresh);
    expect(out.edits.map((e) => e.type + ("id" in e ? `:${e.id}` : ""))).toEqual(["setVendorRuleEnabled:deny-ssh", "addUser", "removeUser:wizard-project-a"]);
  });
});

describe("refusals", () => {
  const policy = { file_rules: (StarterRules.file_rules as Record<string, unknown>[]).slice(0, 1).concat([project("wizard-project-x", "C:\\Users\\ana\\x")]) };
  const opts = { policy, profile: PROFILE, added: [] };
  it.each([
    ["C:\\Users\\ana\\x", null],
    ["C:", "Pick a project folder, not a whole drive."],
    ["C:\\Users", "That's your whole user folder. Pick the folder your projects live in."],
    ["c:/users/ANA/", "That's your whole user folder. Pick the folder your projects live in."],
    ["C:\\Windows\\System32", "System folders can't be used as project folders."],
    ["D:\\Program Files (x86)", "System folders can't be used as project folders."],
    ["C:\\Users\\ana\\AppData\\Local\\x", "App data folders can't be used as project folders."],
    ["C:\\Users\\ana\\.ssh\\work", "This folder contains, or is inside, a protected location."],
    ["C:\\Users\\ana\\code", null],
    ["C:\\Windowsx", null],
    ["\\\\server\\share\\proj", "Network paths aren't protected on Windows — the file driver only covers local NTFS drives."],
  ])("project folder %s", (folder, refusal) => {
    expect(projectFolderRefusal(folder, opts)).toBe(refusal);
  });

  it("no profile, or a profile that is not a drive path", () => {
    expect(projectFolderRefusal("C:\\code", { ...opts, profile: null })).toBe("Ostrik couldn't find your user folder.");
    expect(projectFolderRefusal("C:\\code", { ...opts, profile: "\\\\server\\home" })).toBe("That's your whole user folder. Pick the folder your projects live in.");
    expect(projectFolderRefusal("C:\\code", { ...opts, added: [{ path: "C:\\code\\keys", folder: true }] })).toBe("This folder contains, or is inside, a protected location.");
  });

  it.each([
    [" ", PROFILE, "Pick a file or folder."],
    ["D:\\", PROFILE, "That's a whole drive. Blocking it would stop every agent from working. Pick a smaller folder."],
    ["C:\\Users\\ana", PROFILE, "That's your whole user folder. Blocking it would stop every agent from working. Pick a smaller folder."],
    ["C:\\Users\\bob", null, "That's your whole user folder. Blocking it would stop every agent from working. Pick a smaller folder."],
    ["C:\\Users\\bob", PROFILE, null],
    ["C:\\ProgramData", PROFILE, "That's a system folder. Blocking it would stop every agent from working. Pick a smaller folder."],
    ["C:\\ProgramData\\x", PROFILE, null],
    ["relative\\x", PROFILE, null],
    ["\\\\server\\share", PROFILE, "Network paths aren't protected on Windows — the file driver only covers local NTFS drives."],
  ])("added block %j", (path, profile, refusal) => {
    expect(addedDenyRefusal({ path, folder: true }, profile)).toBe(refusal);
  });
});

describe("save steps", () => {
  it.each([
    ["idle", { type: "finish", dirty: true }, "saving", ["save"], undefined],
    ["retry", { type: "finish", dirty: false }, "done", ["markDone", "close"], undefined],
    ["saving", { type: "saveSettled", status: "applied" }, "done", ["markDone", "close"], undefined],
    ["saving", { type: "saveSettled", status: "partial" }, "doneWithNote", ["markDone"], undefined],
    ["saving", { type: "saveSettled", status: "cancelled" }, "retry", [], "Saving was cancelled, so nothing changed yet. Press Retry to save your choices."],
    ["saving", { type: "saveSettled", status: "error", message: "exit 12" }, "retry", [], "Ostrik couldn't save your choices (exit 12). Press Retry to try again."],
    ["saving", { type: "saveSettled", status: "conflict" }, "reloading", ["refresh"], undefined],
    ["reloading", { type: "policyReloaded", versionChanged: false }, "retry", ["reapply"], "Ostrik couldn't save these settings. Check the paths you added and try again."],
    ["reloading", { type: "policyReloaded", versionChanged: true }, "retry", ["reapply"], "Your policy changed while setup was open. Review and press Finish again."],
    ["reloading", { type: "refreshFailed" }, "retry", [], "Ostrik couldn't reload your policy. Press Retry to try again."],
    ["doneWithNote", { type: "close" }, "done", ["close"], undefined],
    ["saving", { type: "finish", dirty: true }, "saving", [], undefined],
    ["done", { type: "close" }, "done", [], undefined],
    ["idle", { type: "saveSettled", status: "applied" }, "idle", [], undefined],
  ] as const)("%s + %j", (phase, event, next, effects, message) => {
    const out = onboardingSaveStep(phase, event as never);
    expect(out.phase).toBe(next);
    expect(out.effects).toEqual(effects);
    expect(out.retryMessage).toBe(message);
  });
});
