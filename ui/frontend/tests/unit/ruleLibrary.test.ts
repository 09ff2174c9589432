import {
  JOB_DEADLINE_MS,
  RESULT_UNKNOWN,
  RULES_CHANGED,
  libraryDate,
  libraryReasonText,
  readLibraryState,
  readResetPreview,
  runLibraryAction,
  waitForJob,
} from "../../src/library/ruleLibrary";

const reply = (extra: Record<string, unknown> = {}) => ({ ok: true, mode: "add_on", ...extra });

describe("library readers", () => {
  it.each([
    [null, { error: "malformed" }],
    ["text", { error: "malformed" }],
    [{ ok: false, error: "no_catalog" }, { error: "no_catalog" }],
    [{ ok: false, error: 7 }, { error: "unknown" }],
    [{ ok: "yes", mode: "add_on" }, { error: "malformed" }],
    [{ ok: true, mode: "sometimes" }, { error: "malformed" }],
    [{ ok: true }, { error: "malformed" }],
  ])("reads %j as an error", (input, expected) => {
    expect(readLibraryState(input)).toEqual(expected);
  });

  it("keeps valid groups, drops invalid ones and reads each member strictly", () => {
    const s = readLibraryState(
      reply({
        fetched_at: "2026-03-01T10:05:00Z",
        busy: 1,
        groups_unavailable: true,
        unseen_added: ["Secrets", 3, null, "Caches"],
        groups: [
          { key: "g1", list: "file_rules", label: "Secrets", updated_at: "2026-02-01", rule_count: 4, added: true, differs: true,
            edited: [{ id: "r1", action: "deny", target: "C:\\x" }, { id: "r2", action: "deny" }, "junk", { id: 3, action: "a", target: "t" }] },
          { key: "g2", list: "network_rules", rule_count: "9", added: "true" },
          { key: "g3", list: "registry_rules" },
          { list: "file_rules" },
          "junk",
        ],
        job: { state: "paused", request_id: "r" },
      }),
    );
    if (s.error !== undefined) throw new Error("expected a state");
    expect(s.mode).toBe("add_on");
    expect(s.fetchedAt).toBe("2026-03-01T10:05:00Z");
    expect(s.busy).toBe(false);
    expect(s.groupsUnavailable).toBe(true);
    expect(s.unseenAdded).toEqual(["Secrets", "Caches"]);
    expect(s.job).toBeUndefined();
    expect(s.groups).toEqual([
      { key: "g1", list: "file_rules", label: "Secrets", updatedAt: "2026-02-01", ruleCount: 4, added: true, differs: true, edited: [{ id: "r1", action: "deny", target: "C:\\x" }] },
      { key: "g2", list: "network_rules", label: "g2", updatedAt: "", ruleCount: 0, added: false, differs: false, edited: [] },
    ]);
  });

  it.each([
    [{ state: "done", request_id: "a", ok: true }, { requestId: "a", state: "done", ok: true }],
    [{ state: "done", ok: "no", reason: "busy" }, { requestId: "", state: "done", reason: "busy" }],
    [{ state: "running" }, { requestId: "", state: "running" }],
    [{ state: "unknown" }, { requestId: "", state: "unknown" }],
    [{ state: "finished" }, undefined],
    [{}, undefined],
  ])("reads job %j", (job, expected) => {
    const s = readLibraryState(reply({ job }));
    expect(s.error === undefined ? s.job : "error").toEqual(expected);
  });
});

describe("libraryReasonText", () => {
  it.each([
    ["busy", "add", "Secrets", "Another rule library action is still running."],
    ["duplicate_request", "add", "Secrets", RESULT_UNKNOWN],
    ["bad_request", "add", "Secrets", RESULT_UNKNOWN],
    ["", "add", "Secrets", RESULT_UNKNOWN],
    [undefined, "add", "Secrets", RESULT_UNKNOWN],
    ["over_capacity", "add", "Secrets", "Couldn't add Secrets: rule limit reached"],
    ["over_capacity", "add", undefined, "Couldn't add this group: rule limit reached"],
    ["no_catalog", "add", "Secrets", "No rules downloaded yet. Click Get latest rules first."],
    ["already_added", "add", "Secrets", "Secrets is already added."],
    ["not_added", "remove", "", "this group is not added."],
    ["edited_needs_confirm", "remove", "Secrets", "Some rules in Secrets were changed. Try again and confirm the removal."],
    ["unknown_group", "add", "Secrets", "Secrets is no longer in the library."],
    ["managed_by_org", "add", "Secrets", "Your organization manages these rules."],
    ["shutting_down", "fetch", undefined, "Ostrik is shutting down. Try again later."],
    ["server said 503", "fetch", undefined, "Could not get the latest rules: server said 503"],
    [RULES_CHANGED, "fetch", undefined, RULES_CHANGED],
    ["Couldn't reach the server", "fetch", undefined, "Couldn't reach the server"],
    ["server said 503", "add", "Secrets", "server said 503"],
  ])("%j with verb %s and label %j", (reason, verb, label, expected) => {
    expect(libraryReasonText(reason, verb, label)).toBe(expected);
  });
});

describe("waitForJob", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function wait(answers: (n: number) => unknown) {
    let n = 0;
    const calls: unknown[] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const a = answers(n++);
      if (a instanceof Error) throw a;
      return a;
    };
    const result = waitForJob(invoke, "req-1");
    await vi.advanceTimersByTimeAsync(JOB_DEADLINE_MS + 5000);
    return { result: await result, calls };
  }

  it("ends with the done job after running polls, errors and rejected calls", async () => {
    const { result, calls } = await wait((n) =>
      n === 0 ? reply({ job: { state: "running" } }) : n === 1 ? { ok: false, error: "x" } : n === 2 ? new Error("gone") : reply({ job: { state: "done", ok: true } }),
    );
    expect(result).toEqual({ requestId: "", state: "done", ok: true });
    expect(calls).toHaveLength(4);
    expect(calls[0]).toEqual(["ctl_rule_library_get", { requestId: "req-1" }]);
  });

  it.each([
    ["job state unknown", reply({ job: { state: "unknown" } })],
    ["no job", reply()],
  ])("ends as unknown on %s", async (_name, answer) => {
    const { result, calls } = await wait(() => answer);
    expect(result).toBe("unknown");
    expect(calls).toHaveLength(1);
  });

  it("gives up as unknown when the job is still running at 30 seconds", async () => {
    const { result, calls } = await wait(() => reply({ job: { state: "running" } }));
    expect(result).toBe("unknown");
    // Polls at 0.5 s, 1 s, … and the last one exactly at the deadline.
    expect(calls.length).toBe(JOB_DEADLINE_MS / 500);
  });
});

describe("runLibraryAction", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function deps(libraryAfter: unknown, job: unknown = null) {
    const log: string[] = [];
    return {
      log,
      deps: {
        invoke: async (cmd: string) => {
          log.push(cmd);
          return job;
        },
        reloadLibrary: async () => {
          log.push("reloadLibrary");
          return readLibraryState(libraryAfter);
        },
        reloadPolicy: async () => {
          log.push("reloadPolicy");
        },
      },
    };
  }

  async function run(d: ReturnType<typeof deps>["deps"], outcome: unknown, verb: "add" | "fetch" = "add") {
    const p = runLibraryAction(d, verb, "Secrets", async () => (outcome instanceof Error ? Promise.reject(outcome) : outcome), "req");
    await vi.advanceTimersByTimeAsync(JOB_DEADLINE_MS + 1000);
    return p;
  }

  it("a declined elevation leaves no note and reloads nothing", async () => {
    const d = deps(reply());
    expect(await run(d.deps, { kind: "cancelled" })).toBeNull();
    expect(d.log).toEqual([]);
  });

  it.each([
    [12, true, "Another rule library action is still running."],
    [12, false, RESULT_UNKNOWN],
    [5, true, RESULT_UNKNOWN],
  ])("failed %i with busy %s", async (code, busy, text) => {
    const d = deps(reply({ busy }));
    expect(await run(d.deps, { kind: "failed", exit_code: code })).toEqual({ text, error: true });
    expect(d.log).toEqual(["reloadLibrary"]);
  });

  it.each([
    [{ state: "done", ok: true }, { text: "Done.", error: false }],
    [{ state: "done", ok: true, reason: "already_added" }, { text: "Secrets is already added.", error: true }],
    [{ state: "done", ok: false }, { text: RESULT_UNKNOWN, error: true }],
    [{ state: "running" }, { text: RESULT_UNKNOWN, error: true }],
  ])("applied with job %j", async (job, note) => {
    const d = deps(reply(), reply({ job }));
    expect(await run(d.deps, { kind: "applied" })).toEqual(note);
    expect(d.log.slice(-2)).toEqual(["reloadLibrary", "reloadPolicy"]);
  });

  it("a rejected call gives the unknown-result error", async () => {
    const d = deps(reply());
    expect(await run(d.deps, new Error("no helper"))).toEqual({ text: RESULT_UNKNOWN, error: true });
  });
});

describe("reset preview", () => {
  it.each([
    [{ ok: true, rules: [{ id: "a" }], version: 9 }, 9, { ok: true, rules: [{ id: "a" }], version: 9 }],
    [{ ok: true, rules: [], version: 8 }, 9, { ok: false, error: RULES_CHANGED, reload: true }],
    [{ ok: true, rules: [], version: 8 }, null, { ok: false, error: RULES_CHANGED, reload: true }],
    [{ ok: false, error: "over_capacity", detail: "too many" }, 9, { ok: false, error: "Couldn't add Secrets: rule limit reached", reload: false }],
    [{ ok: false, error: "unknown_group", detail: "gone since" }, 9, { ok: false, error: "gone since", reload: false }],
    [{ ok: false, error: "unknown_group" }, 9, { ok: false, error: "Secrets is no longer in the library.", reload: false }],
    [{ ok: true, rules: "x", version: 9 }, 9, { ok: false, error: RESULT_UNKNOWN, reload: false }],
    [null, 9, { ok: false, error: RESULT_UNKNOWN, reload: false }],
  ])("%j against version %j", (input, loaded, expected) => {
    expect(readResetPreview(input, loaded, "Secrets")).toEqual(expected);
  });
});

describe("libraryDate", () => {
  it.each([
    ["2026-03-01T10:05:00", false, "1 Mar 2026"],
    ["2026-03-01T10:05:00", true, "1 Mar 2026, 10:05"],
    ["2026-12-24T07:09:00", true, "24 Dec 2026, 07:09"],
    ["yesterday", true, "yesterday"],
    ["", false, ""],
  ])("%s (time %s)", (input, withTime, expected) => {
    expect(libraryDate(input, withTime)).toBe(expected);
  });
});
