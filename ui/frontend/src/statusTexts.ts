// Texts about the service's status that the tray, the workspace and the settings window share.
import type { DaemonStatus, Edition } from "./appState";

const grouped = (n: number) => n.toLocaleString("en-US");

/** Whole seconds since the service started, or null when its start time is unknown. */
export function uptimeSeconds(daemonEpochNs: number | null, nowNs: number = Date.now() * 1e6): number | null {
  if (daemonEpochNs === null) return null;
  return Math.trunc((nowNs - daemonEpochNs) / 1e9);
}

export function uptimeText(seconds: number | null): string {
  if (seconds === null || !(seconds > 0)) return "—";
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  if (days >= 1) return `${days}d ${hours}h`;
  return `${hours}h ${Math.floor((seconds % 3600) / 60)}m`;
}

export function serviceLine(d: DaemonStatus, nowNs?: number): string {
  if (d.reachability !== "reachable") return "not reachable";
  const up = uptimeText(uptimeSeconds(d.daemonEpochNs, nowNs));
  const parts: string[] = [];
  if (d.pid !== null) parts.push(`pid ${d.pid}`);
  if (up !== "—") parts.push(`up ${up}`);
  return parts.length ? parts.join(" · ") : "—";
}

export function runningBadge(d: DaemonStatus): string {
  return d.reachability === "reachable" ? "daemon running" : "daemon not reachable";
}

export function trayLine(d: DaemonStatus, nowNs?: number): string {
  if (d.version === "") return "daemon";
  if (d.pid === null) return `daemon ${d.version}`;
  return `daemon ${d.version} · pid ${d.pid} · up ${uptimeText(uptimeSeconds(d.daemonEpochNs, nowNs))}`;
}

export function counts24hText(blocked: number | null, logged: number | null): string {
  if (blocked === null && logged === null) return "—";
  return `${grouped(blocked ?? 0)} blocked · ${grouped(logged ?? 0)} logged in 24 h`;
}

export function compactCount(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "—";
  if (n < 10_000) return grouped(n);
  if (n < 999_500) return `${Math.round(n / 1000)}k`;
  if (n < 999_500_000) return `${(n / 1e6).toFixed(1)}M`;
  return `${(n / 1e9).toFixed(1)}B`;
}

export interface CountBadge {
  text: string;
  danger: boolean;
  tooltip: string;
}

export function countBadge(blocked: number | null, logged: number | null): CountBadge {
  if (blocked === null || logged === null || blocked < 0 || logged < 0) {
    return { text: "—", danger: false, tooltip: "Event counts unavailable" };
  }
  return {
    text: `${compactCount(blocked)}/${compactCount(blocked + logged)}`,
    danger: blocked > 0,
    tooltip: `${grouped(blocked)} blocked · ${grouped(logged)} logged · host, last 24 h`,
  };
}

export function editionLine(edition: Edition, version: string): string {
  if (edition === "solo") return `Solo · ${version}`;
  if (edition === "fleet") return `Fleet · ${version}`;
  return version === "" ? "—" : version;
}

/**
 * The remote host of a tray row, shortened from the front to the room left beside the resource
 * (at least 8 characters), so the end of the name, which tells the domain, stays visible.
 */
export function fitRemoteHost(host: string, resource: string, availableChars: number): string {
  const room = Math.max(8, availableChars - resource.length - 3);
  if (host.length <= room) return host;
  return `…${host.slice(host.length - (room - 1))}`;
}

export interface NoMatchAction {
  label: string;
  hint: string;
}

export function defaultNoMatchAction(edition: Edition): NoMatchAction {
  if (edition === "solo") {
    return {
      label: "log (allow + record)",
      hint: "When something an AI agent does matches no rule, it is allowed and recorded in Events. Processes outside AI agent process trees are not monitored.",
    };
  }
  if (edition === "fleet") {
    return {
      label: "log (network: org policy)",
      hint: "When something an AI agent does matches no rule, it is allowed and recorded in Events, except network connections, where your organisation's policy sets the default. Processes outside AI agent process trees are not monitored.",
    };
  }
  return {
    label: "—",
    hint: "What happens when nothing matches depends on your edition and policy. Processes outside AI agent process trees are not monitored.",
  };
}
