// A policy and event history for the editor and events tests: rows of every shape, a deny that an
// allow above it covers, a vendor pack, a user group, and events linked to those rules.
export const GROUP_KEY = "user:0123456789abcdef";

export function fixturePolicy() {
  return {
    version: 7,
    default_action: "log",
    file_rules: [
      { id: "f-home", action: "allow", no_event: true, enabled: true, path: "\\??\\C:\\Users\\**", operation: "any" },
      { id: "f-ssh", action: "deny", no_event: false, enabled: true, path: "\\??\\C:\\Users\\*\\.ssh\\**", operation: "any" },
      { id: "v-cache-1", action: "allow", no_event: true, enabled: true, path: "**\\node_modules\\**", operation: "read", vendor_group: "ai-caches", vendor_group_label: "AI caches" },
      { id: "v-cache-2", action: "allow", no_event: true, enabled: false, path: "**\\.cache\\**", operation: "read", vendor_group: "ai-caches", vendor_group_label: "AI caches" },
      { id: "g-1", action: "deny", no_event: false, enabled: true, path: "\\??\\C:\\secrets\\**", operation: "any", vendor_group: GROUP_KEY, vendor_group_label: "Secrets" },
      { id: "g-2", action: "deny", no_event: false, enabled: true, path: "**\\.env", operation: "read", vendor_group: GROUP_KEY, vendor_group_label: "Secrets" },
      { id: "f-tmp", action: "allow", no_event: false, enabled: false, path: "\\??\\C:\\Temp\\**", operation: "modify" },
    ],
    process_rules: [{ id: "p-curl", action: "deny", no_event: false, enabled: true, app: "**\\curl.exe", agent: "*" }],
    network_rules: [
      { id: "n-api", action: "allow", no_event: true, enabled: true, destinations: [{ host: "api.anthropic.com", port: 443, proto: "tcp" }] },
      { id: "n-lan", action: "allow", no_event: false, enabled: true, destinations: [{ cidr: "10.0.0.0/8", proto: "any" }] },
      { id: "n-meta", action: "deny", no_event: false, enabled: true, destinations: [{ ip: "169.254.169.254", port: 80, proto: "tcp" }] },
      {
        id: "v-net-1",
        action: "allow",
        no_event: true,
        enabled: true,
        destinations: [
          { host: "registry.npmjs.org", port: 443, proto: "tcp" },
          { host: "pypi.org", port: 443, proto: "tcp" },
        ],
        vendor_group: "pkg-registries",
        vendor_group_label: "Package registries",
      },
    ],
  };
}

export const SOLO_STATUS = {
  daemon_version: "1.9.0",
  edition: "solo",
  pid: 4242,
  daemon_epoch_ns: (Date.now() - 3 * 3600 * 1000) * 1e6,
  ctl_verbs: ["status", "get-events", "tail-events", "get-local-policy", "set-local-policy", "analyze-noise"],
  tail_events_drops: 0,
  tail_events_oversized_drops: 0,
};

const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString();
const CHAIN = ["C:\\Program Files\\nodejs\\node.exe", "C:\\Windows\\System32\\cmd.exe", "C:\\Program Files\\Claude\\claude.exe"].join("\u0001");

export function storedEvent(id, over = {}) {
  return {
    id,
    event_type: "file_denied",
    timestamp: minutesAgo(60 - id / 10),
    pid: 5000 + id,
    ppid: 4000,
    parent_path: "C:\\Program Files\\nodejs\\node.exe",
    target_path: `\\??\\C:\\Users\\dev\\project\\file-${id}.txt`,
    access_mode: "0x1",
    rule_id: 0,
    action: "allowed",
    source: "local",
    argv_chain: CHAIN,
    ancestor_chain: "C:\\Program Files\\Claude\\claude.exe\u0001C:\\Windows\\System32\\cmd.exe",
    matched_rule_id: "",
    repeat_count: 1,
    ...over,
  };
}

/** The store: the newest page (ids 1-40) and the significant page (denials, some older). */
export function storedPages() {
  const recent = [];
  for (let id = 40; id >= 10; id--) {
    recent.push(
      storedEvent(id, id % 5 === 0
        ? { event_type: "file_denied", action: "denied", rule_id: 2, matched_rule_id: "f-ssh", target_path: `\\??\\C:\\Users\\dev\\.ssh\\id_${id}` }
        : { event_type: "file_logged", action: "logged", access_mode: "0x1" }),
    );
  }
  recent.push(
    storedEvent(41, {
      event_type: "network_denied",
      action: "denied",
      rule_id: 3,
      matched_rule_id: "n-meta",
      target_path: "169.254.169.254:80",
      remote_host: "xn--mnchen-3ya.example",
      access_mode: "",
      timestamp: minutesAgo(2),
    }),
  );
  recent.sort((a, b) => b.id - a.id);
  const significant = [
    storedEvent(41, { event_type: "network_denied", action: "denied", rule_id: 3, matched_rule_id: "n-meta", target_path: "169.254.169.254:80", timestamp: minutesAgo(2) }),
    storedEvent(3, { event_type: "process_denied", action: "denied", rule_id: 1, matched_rule_id: "p-curl", target_path: "C:\\Windows\\System32\\curl.exe", timestamp: minutesAgo(90) }),
    storedEvent(2, { event_type: "file_denied", action: "denied", rule_id: 2, matched_rule_id: "f-ssh", target_path: "\\??\\C:\\Users\\dev\\.ssh\\config", timestamp: minutesAgo(95) }),
  ];
  return { recent, significant };
}

export const NOISE_REPLY = {
  total: 1200,
  suggestions: [
    {
      path: "C:\\Users\\dev\\project\\node_modules",
      count: 640,
      pct: 53.3,
      parent_path: "C:\\Users\\dev\\project",
      parent_count: 910,
      parent_pct: 75.8,
      sample_paths: ["C:\\Users\\dev\\project\\node_modules\\react\\index.js", "C:\\Users\\dev\\project\\node_modules\\vite\\package.json"],
    },
    { path: "C:\\Users\\dev\\.cargo\\registry", count: 180, pct: 15, sample_paths: [] },
    { path: "", count: 5, pct: 0.4 },
    "not a suggestion",
  ],
};
