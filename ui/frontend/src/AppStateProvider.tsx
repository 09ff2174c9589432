import { createContext, useCallback, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import type { AppState, Capabilities } from "./appState";
import { AppStateStore } from "./appStateStore";
import { invoke, type InvokeFn } from "./bridge";

const StoreContext = createContext<AppStateStore | null>(null);

export function AppStateProvider({ children, invokeFn = invoke }: { children: ReactNode; invokeFn?: InvokeFn }) {
  const [store] = useState(() => new AppStateStore(invokeFn));
  useEffect(() => {
    store.start();
    const onFocus = () => void store.refreshNow();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      store.stop();
    };
  }, [store]);
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

export interface AppStateView {
  state: AppState;
  caps: Capabilities;
  lastUpdated: number;
  refreshNow: () => Promise<void>;
}

function useStore(): AppStateStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useAppState must be used within <AppStateProvider>");
  return store;
}

export function useAppState(): AppStateView {
  const store = useStore();
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const state = useSyncExternalStore(subscribe, () => store.snapshot());
  const caps = useSyncExternalStore(subscribe, () => store.capabilities());
  const lastUpdated = useSyncExternalStore(subscribe, () => store.updatedAt());
  return { state, caps, lastUpdated, refreshNow: () => store.refreshNow() };
}

export function useCapabilities(): Capabilities {
  return useAppState().caps;
}
