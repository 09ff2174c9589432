// The events list's data: refreshes from the service's store, the live tail with its reconnects,
// the drop resync, "events cleared" and "Load older". Stale replies are dropped by sequence numbers.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke as bridgeInvoke, listen as bridgeListen, type EventHandler, type InvokeFn, type Unlisten } from "../bridge";
import { formatCtlError } from "../ctlError";
import {
  applyLiveRow,
  applyOlderPage,
  applyRefresh,
  dropResync,
  EMPTY_BUFFERS,
  EMPTY_OLDER,
  mergedRows,
  PAGE_SIZE,
  reconnectDelay,
  type Buffers,
} from "./buffers";
import { normalizeEvent, readEventsReply, type EventRow } from "./normalize";

export type ListenFn = (event: string, handler: EventHandler) => Promise<Unlisten>;

export interface UseEventsOptions {
  supportsHistory: boolean;
  supportsTail: boolean;
  /** Live mode (the live button). */
  live: boolean;
  /** The service's tail drops plus oversized drops; null while the service is unreachable. */
  dropSum: number | null;
  invoke?: InvokeFn;
  listen?: ListenFn;
}

export interface EventsState {
  rows: EventRow[];
  buffers: Buffers;
  loading: boolean;
  error: string | null;
  olderLoading: boolean;
  olderError: string | null;
  streamLive: boolean;
  dropNotice: boolean;
  dismissDropNotice: () => void;
  loadOlder: () => Promise<void>;
  refresh: () => Promise<void>;
}

export const QUERY_FAILED = "events query failed: ";

let liveCounter = 0;

export function useEvents(opts: UseEventsOptions): EventsState {
  const invoke = opts.invoke ?? bridgeInvoke;
  const listen = opts.listen ?? bridgeListen;
  const [buffers, setBuffersState] = useState<Buffers>(EMPTY_BUFFERS);
  const buffersRef = useRef(buffers);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [olderLoading, setOlderLoading] = useState(false);
  const [olderError, setOlderError] = useState<string | null>(null);
  const [streamLive, setStreamLive] = useState(false);
  const [dropNotice, setDropNotice] = useState(false);
  const refreshSeq = useRef(0);
  const olderSeq = useRef(0);

  const setBuffers = useCallback((step: (b: Buffers) => Buffers) => {
    buffersRef.current = step(buffersRef.current);
    setBuffersState(buffersRef.current);
  }, []);

  const refresh = useCallback(async () => {
    const mine = ++refreshSeq.current;
    olderSeq.current++;
    setLoading(true);
    const [first, second] = await Promise.allSettled([
      invoke("ctl_get_events", { limit: PAGE_SIZE, offset: 0 }),
      invoke("ctl_get_events", { limit: PAGE_SIZE, significant: true }),
    ]);
    if (mine !== refreshSeq.current) return;
    setLoading(false);
    if (first.status === "rejected") {
      setError(QUERY_FAILED + formatCtlError(first.reason));
      return;
    }
    const reply = readEventsReply(first.value);
    if (reply.error !== null) {
      setError(QUERY_FAILED + reply.error);
      return;
    }
    setError(null);
    setOlderError(null);
    const extra = second.status === "fulfilled" ? readEventsReply(second.value) : null;
    setBuffers((b) => applyRefresh(b, reply, extra && extra.error === null ? extra : null));
  }, [invoke, setBuffers]);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    if (opts.supportsHistory) void refreshRef.current();
  }, [opts.supportsHistory]);

  // The live tail: listeners, the command, and reconnects with a growing wait.
  useEffect(() => {
    if (!opts.live || !opts.supportsTail) {
      setStreamLive(false);
      return;
    }
    let disposed = false;
    let generation = 0;
    let attempts = 0;
    let pendingReconnect = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let unlisteners: Unlisten[] = [];

    const dropListeners = () => {
      for (const u of unlisteners) u();
      unlisteners = [];
    };
    const add = (event: string, handler: EventHandler) => {
      void listen(event, handler).then((u) => {
        if (disposed) u();
        else unlisteners.push(u);
      });
    };
    const reconnect = (gen: number) => {
      if (disposed || gen !== generation || timer !== null) return;
      pendingReconnect = true;
      setStreamLive(false);
      const delay = reconnectDelay(attempts);
      attempts++;
      timer = setTimeout(() => {
        timer = null;
        setup();
      }, delay);
    };
    const setup = () => {
      dropListeners();
      const gen = ++generation;
      add("ostrik://tail-ready", () => {
        if (gen !== generation) return;
        attempts = 0;
        setStreamLive(true);
        if (pendingReconnect) {
          pendingReconnect = false;
          void refreshRef.current();
        }
      });
      add("ostrik://event", (payload) => {
        if (gen !== generation) return;
        const row = normalizeEvent(payload, `l${++liveCounter}`);
        setBuffers((b) => applyLiveRow(b, row));
      });
      add("ostrik://tail-ended", () => reconnect(gen));
      invoke("start_event_tail").then(
        () => {
          if (!disposed && gen === generation && !pendingReconnect && timer === null) setStreamLive(true);
        },
        (rejection) => {
          if (disposed || gen !== generation) return;
          setError(formatCtlError(rejection));
          reconnect(gen);
        },
      );
    };
    setup();
    return () => {
      disposed = true;
      if (timer !== null) clearTimeout(timer);
      dropListeners();
    };
  }, [opts.live, opts.supportsTail, invoke, listen, setBuffers]);

  // Drop resync: the service's drop counters moved since the last reading.
  const lastDrops = useRef<number | null>(null);
  useEffect(() => {
    const previous = lastDrops.current;
    lastDrops.current = opts.dropSum;
    if (!opts.live) return;
    const decision = dropResync(previous, opts.dropSum);
    if (decision === "none") return;
    if (decision === "notice") setDropNotice(true);
    void refreshRef.current();
  }, [opts.dropSum, opts.live]);

  // Another window deleted the history.
  useEffect(() => {
    let disposed = false;
    let unlisten: Unlisten | null = null;
    void listen("ostrik://events-cleared", () => {
      olderSeq.current++;
      setBuffers(() => ({ live: [], older: EMPTY_OLDER }));
      void refreshRef.current();
    }).then((u) => {
      if (disposed) u();
      else unlisten = u;
    });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [listen, setBuffers]);

  const loadOlder = useCallback(async () => {
    const { older } = buffersRef.current;
    if (!older.hasMore || older.cursor === null) return;
    const mine = olderSeq.current;
    setOlderLoading(true);
    setOlderError(null);
    try {
      const reply = readEventsReply(await invoke("ctl_get_events", { limit: PAGE_SIZE, beforeId: older.cursor }));
      if (mine !== olderSeq.current) return;
      if (reply.error !== null) setOlderError(reply.error);
      else setBuffers((b) => applyOlderPage(b, reply));
    } catch (rejection) {
      if (mine === olderSeq.current) setOlderError(formatCtlError(rejection));
    } finally {
      if (mine === olderSeq.current) setOlderLoading(false);
    }
  }, [invoke, setBuffers]);

  const rows = useMemo(() => mergedRows(buffers), [buffers]);
  return {
    rows,
    buffers,
    loading,
    error,
    olderLoading,
    olderError,
    streamLive,
    dropNotice,
    dismissDropNotice: () => setDropNotice(false),
    loadOlder,
    refresh,
  };
}
