import type { InvokeFn } from "./bridge";
import { appStateFrom, capabilitiesFrom, UNREACHABLE_STATE, type AppState, type Capabilities } from "./appState";


export const STATUS_REFRESH_MS = 5000;

/** One per window: polls the service's three status replies and publishes the newest state. */
export class AppStateStore {
  private state: AppState = UNREACHABLE_STATE;
  private caps: Capabilities = capabilitiesFrom(UNREACHABLE_STATE);
  private updated = 0;
  private nextFetch = 0;
  private lastCommitted = -1;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly invokeFn: InvokeFn,
    private readonly now: () => number = Date.now,
  ) {}

  snapshot(): AppState {
    return this.state;
  }

  capabilities(): Capabilities {
    return this.caps;
  }

  updatedAt(): number {
    return this.updated;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  start(): void {
    if (this.timer !== null) return;
    void this.refreshNow();
    this.timer = setInterval(() => void this.refreshNow(), STATUS_REFRESH_MS);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async refreshNow(): Promise<void> {
    const fetchNo = this.nextFetch++;
    const missing = () => null;
    const [status, breakGlass, update] = await Promise.all([
      this.invokeFn("ctl_status").catch(missing),
      this.invokeFn("ctl_get_break_glass_status").catch(missing),
      this.invokeFn("ctl_get_update_info").catch(missing),
    ]);
    const next = appStateFrom(status, breakGlass, update);
    // A slower, older refresh must not overwrite what a newer one already published.
    if (fetchNo < this.lastCommitted) return;
    this.lastCommitted = fetchNo;
    this.state = next;
    this.caps = capabilitiesFrom(next);
    this.updated = this.now();
    for (const listener of [...this.listeners]) listener();
  }
}
