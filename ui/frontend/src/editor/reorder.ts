// Reordering rows by dragging their handle or with Up and Down on it, and revealing a rule that
// another screen points at.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";

export const EDGE_ZONE = 28;
export const EDGE_STEP = 10;

/** The slot a drop goes to: the first row whose middle lies below the pointer, else the end. */
export function dropSlot(middles: number[], y: number): number {
  const at = middles.findIndex((m) => m > y);
  return at < 0 ? middles.length : at;
}

/** A row dropped on itself or just below itself stays where it is: no line, no move. */
export const slotMoves = (index: number, slot: number) => slot !== index && slot !== index + 1;

/** The slot Up or Down on a focused handle moves a row to, or null at the ends. */
export function keyboardSlot(index: number, key: string, rowCount: number): number | null {
  if (key === "ArrowUp") return index > 0 ? index - 1 : null;
  if (key === "ArrowDown") return index < rowCount - 1 ? index + 2 : null;
  return null;
}

/** Scroll step of the container while dragging near one of its edges. */
export function edgeScroll(y: number, top: number, bottom: number): number {
  if (y < top + EDGE_ZONE) return -EDGE_STEP;
  if (y > bottom - EDGE_ZONE) return EDGE_STEP;
  return 0;
}

function scrollContainer(from: Element | null): HTMLElement | null {
  for (let el = from?.parentElement ?? null; el; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (/(auto|scroll)/.test(style.overflowY) && el.scrollHeight > el.clientHeight) return el;
  }
  return document.scrollingElement instanceof HTMLElement ? document.scrollingElement : null;
}

export interface HandleProps {
  role: string;
  tabIndex: number;
  "aria-label": string;
  title: string;
  className: string;
  onPointerDown: (e: PointerEvent<HTMLElement>) => void;
  onPointerMove: (e: PointerEvent<HTMLElement>) => void;
  onPointerUp: (e: PointerEvent<HTMLElement>) => void;
  onPointerCancel: () => void;
  onLostPointerCapture: () => void;
  onKeyDown: (e: KeyboardEvent<HTMLElement>) => void;
}

/**
 * Rows take part by carrying `data-reorder-row` inside the list element given to `listRef`. The
 * drop line shows at `lineAt` (null when none); `dragging` is the row being dragged.
 */
export function useRowReorder(rowCount: number, onMove: (index: number, slot: number) => void, enabled: boolean) {
  const listRef = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState<number | null>(null);
  const [slot, setSlot] = useState<number | null>(null);
  const drag = useRef<{ index: number; slot: number | null } | null>(null);

  const end = useCallback(() => {
    drag.current = null;
    setDragging(null);
    setSlot(null);
  }, []);

  const handleProps = (index: number): HandleProps => ({
    role: "button",
    tabIndex: enabled ? 0 : -1,
    "aria-label": "Drag to reorder, or press Up or Down",
    title: "Drag to reorder",
    className: `ov-handle${enabled ? "" : " ov-handle-off"}`,
    onPointerDown: (e) => {
      if (!enabled || e.button !== 0) return;
      e.preventDefault();
      e.currentTarget.setPointerCapture?.(e.pointerId);
      drag.current = { index, slot: null };
      setDragging(index);
    },
    onPointerMove: (e) => {
      const d = drag.current;
      if (!d) return;
      const box = scrollContainer(e.currentTarget);
      if (box) {
        const r = box === document.scrollingElement ? { top: 0, bottom: window.innerHeight } : box.getBoundingClientRect();
        const step = edgeScroll(e.clientY, r.top, r.bottom);
        if (step !== 0) box.scrollTop += step;
      }
      const rows = listRef.current ? [...listRef.current.querySelectorAll<HTMLElement>("[data-reorder-row]")] : [];
      const middles = rows.map((el) => {
        const r = el.getBoundingClientRect();
        return r.top + r.height / 2;
      });
      d.slot = dropSlot(middles, e.clientY);
      setSlot(d.slot);
    },
    onPointerUp: () => {
      const d = drag.current;
      end();
      if (d && d.slot !== null && slotMoves(d.index, d.slot)) onMove(d.index, d.slot);
    },
    onPointerCancel: end,
    onLostPointerCapture: () => {
      if (drag.current) end();
    },
    onKeyDown: (e) => {
      if (!enabled) return;
      const target = keyboardSlot(index, e.key, rowCount);
      if (target === null) return;
      e.preventDefault();
      onMove(index, target);
    },
  });

  const lineAt = dragging !== null && slot !== null && slotMoves(dragging, slot) ? slot : null;
  return { listRef, handleProps, dragging, lineAt };
}

export const REVEAL_MS = 1600;
const REVEAL_TRIES = 20;

/**
 * Scrolls the element carrying `data-rule-id` to the middle of the view and flashes it; while it
 * is not drawn yet (a group expanding first) the search repeats on the next frames.
 */
export function revealRule(root: ParentNode, id: string, timers: Map<Element, ReturnType<typeof setTimeout>>): void {
  let tries = 0;
  const attempt = () => {
    const el = [...root.querySelectorAll<HTMLElement>("[data-rule-id]")].find((e) => e.dataset.ruleId === id);
    if (!el) {
      if (++tries < REVEAL_TRIES) requestAnimationFrame(attempt);
      return;
    }
    el.scrollIntoView?.({ block: "center" });
    const running = timers.get(el);
    if (running !== undefined) clearTimeout(running);
    el.classList.remove("ov-reveal");
    void el.offsetWidth; // restart the animation
    el.classList.add("ov-reveal");
    timers.set(
      el,
      setTimeout(() => {
        el.classList.remove("ov-reveal");
        timers.delete(el);
      }, REVEAL_MS),
    );
  };
  attempt();
}

/** Reveals `request.id` whenever a new request arrives. */
export function useReveal(root: React.RefObject<HTMLElement | null>, request: { id: string; seq: number } | null) {
  const timers = useRef(new Map<Element, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    if (request && root.current) revealRule(root.current, request.id, timers.current);
  }, [request, root]);
}
