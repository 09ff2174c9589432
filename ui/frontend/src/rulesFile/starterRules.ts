// The rules this version of Ostrik ships as built-in packs, exactly as the service seeds them. An
// imported pack rule is kept as a pack rule only when it equals one of these, so any drift here would
// turn every built-in rule of an imported file into a user rule; a test compares them with the service.
import type { PolicyDoc, Rule } from "../policy/policyDoc";

const SENSITIVE = { vendor_group: "sensitive-home-dirs", vendor_group_label: "Block sensitive home dirs" };
const PERSISTENCE = { vendor_group: "persistence-tools", vendor_group_label: "Block persistence tools" };
const VENDORS = { vendor_group: "ai-agent-vendors", vendor_group_label: "AI agent vendor endpoints" };
const TOOLING = { vendor_group: "ai-agent-tooling", vendor_group_label: "AI agent tooling endpoints" };
const EXFIL = { vendor_group: "egress-exfil-endpoints", vendor_group_label: "Block data-exfil endpoints" };

type Row = [id: string, path: string, operation: "read" | "modify" | "any", enabled: boolean];

/** Credential and profile folders; the browser and password-manager rows ship switched off. */
const SENSITIVE_ROWS: Row[] = [
  ["deny-ssh", "C:\\Users\\*\\.ssh\\**", "any", true],
  ["deny-aws", "C:\\Users\\*\\.aws\\**", "any", true],
  ["deny-gnupg", "C:\\Users\\*\\.gnupg\\**", "any", true],
  ["deny-netrc", "C:\\Users\\*\\.netrc", "any", true],
  ["deny-netrc-win", "C:\\Users\\*\\_netrc", "any", true],
  ["deny-gh", "C:\\Users\\*\\.config\\gh\\**", "any", true],
  ["deny-gh-appdata", "C:\\Users\\*\\AppData\\Roaming\\GitHub CLI\\**", "any", true],
  ["deny-kube", "C:\\Users\\*\\.kube\\config", "any", true],
  ["deny-rclone", "C:\\Users\\*\\.config\\rclone\\rclone.conf", "any", true],
  ["deny-rclone-appdata", "C:\\Users\\*\\AppData\\Roaming\\rclone\\rclone.conf", "any", true],
  ["deny-gnupg-appdata", "C:\\Users\\*\\AppData\\Roaming\\gnupg\\**", "any", true],
  ["deny-git-credentials", "C:\\Users\\*\\.git-credentials", "any", true],
  ["deny-git-credentials-xdg", "C:\\Users\\*\\.config\\git\\credentials", "any", true],
  ["deny-azure", "C:\\Users\\*\\.azure\\**", "any", true],
  ["deny-gcloud", "C:\\Users\\*\\.config\\gcloud\\**", "any", true],
  ["deny-gcloud-appdata", "C:\\Users\\*\\AppData\\Roaming\\gcloud\\**", "any", true],
  ["deny-docker-config", "C:\\Users\\*\\.docker\\config.json", "any", true],
  ["deny-cargo-credentials-toml", "C:\\Users\\*\\.cargo\\credentials.toml", "any", true],
  ["deny-cargo-credentials", "C:\\Users\\*\\.cargo\\credentials", "any", true],
  ["deny-pypirc", "C:\\Users\\*\\.pypirc", "any", true],
  ["deny-terraform-credentials", "C:\\Users\\*\\.terraform.d\\credentials.tfrc.json", "any", true],
  ["deny-password-store", "C:\\Users\\*\\.password-store\\**", "any", true],
  ["deny-dpapi-protect", "C:\\Users\\*\\AppData\\Roaming\\Microsoft\\Protect\\**", "any", true],
  ["deny-win-credentials-roaming", "C:\\Users\\*\\AppData\\Roaming\\Microsoft\\Credentials\\**", "any", true],
  ["deny-win-credentials-local", "C:\\Users\\*\\AppData\\Local\\Microsoft\\Credentials\\**", "any", true],
  ["deny-win-vault", "C:\\Users\\*\\AppData\\Local\\Microsoft\\Vault\\**", "any", true],
  ["deny-chrome-profile", "C:\\Users\\*\\AppData\\Local\\Google\\Chrome\\User Data\\**", "any", false],
  ["deny-edge-profile", "C:\\Users\\*\\AppData\\Local\\Microsoft\\Edge\\User Data\\**", "any", false],
  ["deny-brave-profile", "C:\\Users\\*\\AppData\\Local\\BraveSoftware\\**", "any", false],
  ["deny-firefox-profiles", "C:\\Users\\*\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\**", "any", false],
  ["deny-1password", "C:\\Users\\*\\AppData\\Local\\1Password\\**", "any", false],
  ["deny-bitwarden", "C:\\Users\\*\\AppData\\Roaming\\Bitwarden\\**", "any", false],
  ["deny-bitwarden-store", "C:\\Users\\*\\AppData\\Local\\Packages\\8bitSolutionsLLC.bitwardendesktop_h4e712dmw3xyy\\LocalCache\\Roaming\\Bitwarden\\**", "any", false],
  ["deny-npmrc", "C:\\Users\\*\\.npmrc", "any", false],
];

const PERSISTENCE_ROWS: Row[] = [
  ["deny-read-schtasks", "C:\\Windows\\**\\schtasks.exe", "read", true],
  ["deny-read-at", "C:\\Windows\\**\\at.exe", "read", true],
  ["deny-read-wmic", "C:\\Windows\\**\\wmic.exe", "read", true],
  ["deny-read-bitsadmin", "C:\\Windows\\**\\bitsadmin.exe", "read", true],
  ["deny-read-regedit", "C:\\Windows\\**\\regedit.exe", "read", true],
  ["deny-read-regini", "C:\\Windows\\**\\regini.exe", "read", true],
  ["deny-startup-user", "C:\\Users\\*\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\**", "modify", true],
  ["deny-startup-common", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\**", "modify", true],
];

const fileRule = (group: Rule) => ([id, path, operation, enabled]: Row): Rule => ({ id, path, operation, action: "deny", no_event: false, enabled, ...group });

const hostRule = (id: string, action: "allow" | "deny", port: number, hosts: string[], group: Rule): Rule => ({
  id,
  action,
  no_event: false,
  enabled: true,
  match_loopback: false,
  destinations: hosts.map((host) => ({ host, port, proto: "any" })),
  ...group,
});

export const STARTER_RULES: PolicyDoc = {
  version: 1,
  process_rules: [],
  file_rules: [...SENSITIVE_ROWS.map(fileRule(SENSITIVE)), ...PERSISTENCE_ROWS.map(fileRule(PERSISTENCE))],
  network_rules: [
    hostRule("vendor-allow-anthropic", "allow", 443, ["api.anthropic.com", "console.anthropic.com"], VENDORS),
    hostRule("vendor-allow-openai", "allow", 443, ["api.openai.com"], VENDORS),
    hostRule("vendor-allow-cursor", "allow", 443, ["api2.cursor.sh", "api3.cursor.sh"], VENDORS),
    hostRule("vendor-allow-github-copilot", "allow", 443, ["api.githubcopilot.com"], VENDORS),
    hostRule("vendor-allow-github-api", "allow", 443, ["api.github.com"], TOOLING),
    hostRule("vendor-allow-github-raw", "allow", 443, ["raw.githubusercontent.com"], TOOLING),
    hostRule("vendor-allow-npm", "allow", 443, ["registry.npmjs.org"], TOOLING),
    hostRule("vendor-allow-pypi", "allow", 443, ["pypi.org", "files.pythonhosted.org"], TOOLING),
    hostRule("deny-exfil-paste-services", "deny", 0, ["webhook.site", "pastebin.com", "paste.ee", "transfer.sh", "file.io", "hastebin.com"], EXFIL),
    hostRule("deny-exfil-tunnel-ngrok", "deny", 0, ["connect.ngrok-agent.com", "tunnel.us.ngrok.com", "ngrok.io", "ngrok-free.app"], EXFIL),
    hostRule("deny-exfil-tunnel-other", "deny", 0, ["trycloudflare.com", "loca.lt"], EXFIL),
    hostRule("deny-exfil-webhook-discord", "deny", 0, ["discord.com"], EXFIL),
  ],
};
