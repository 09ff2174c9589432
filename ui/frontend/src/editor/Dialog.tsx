// What every dialog shares: a centred panel on a blurred backdrop, Escape first, a backdrop click
// that closes only a clean dialog and only when the press began there, and a submit accepted once
// until it fails.
import { useCallback, useEffect, useRef, useState, type MouseEvent, type PointerEvent, type ReactNode } from "react";

export type SubmitResult = { ok: true } | { ok: false; error?: string };

export interface DialogProps {
  title: string;
  subtitle?: string;
  /** A dialog with changes stays open on a backdrop click. */
  dirty: boolean;
  onClose: () => void;
  children: ReactNode;
  footer: ReactNode;
  width?: number;
  testId?: string;
}

export function Dialog({ title, subtitle, dirty, onClose, children, footer, width = 520, testId }: DialogProps) {
  const pressedOnBackdrop = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    // Capture phase on the window: runs before every other key handler of the page.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const onPointerDown = (event: PointerEvent) => {
    pressedOnBackdrop.current = event.target === event.currentTarget;
  };
  const onClick = (event: MouseEvent) => {
    const fromBackdrop = pressedOnBackdrop.current && event.target === event.currentTarget;
    pressedOnBackdrop.current = false;
    if (fromBackdrop && event.detail <= 1 && !dirty) onClose();
  };

  return (
    <div className="ov-backdrop" data-testid="dialog-backdrop" onPointerDown={onPointerDown} onClick={onClick}>
      <div className="ov-dialog" role="dialog" aria-modal="true" aria-label={title} style={{ width }} data-testid={testId}>
        <div className="ov-dialog-head">
          <h2 className="ov-dialog-title">{title}</h2>
          {subtitle ? <p className="ov-dialog-sub">{subtitle}</p> : null}
        </div>
        <div className="ov-dialog-body">{children}</div>
        <div className="ov-dialog-foot">{footer}</div>
      </div>
    </div>
  );
}

/**
 * Submitting: a call is accepted once; a failure shows its text (or the fallback) and lets the user
 * try again; a success closes the dialog.
 */
export function useSubmitOnce<A extends unknown[]>(
  run: (...args: A) => SubmitResult | Promise<SubmitResult>,
  onClose: () => void,
  fallback: string,
) {
  const accepted = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = useCallback(
    async (...args: A) => {
      if (accepted.current) return;
      accepted.current = true;
      setBusy(true);
      let result: SubmitResult;
      try {
        result = await run(...args);
      } catch (e) {
        result = { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
      setBusy(false);
      if (result.ok) {
        onClose();
        return;
      }
      accepted.current = false;
      setError(result.error && result.error !== "" ? result.error : fallback);
    },
    [run, onClose, fallback],
  );
  return { submit, error, busy };
}

export function DialogButtons({
  error,
  submitLabel,
  submitDisabled,
  onCancel,
  onSubmit,
  danger = false,
}: {
  error: string | null;
  submitLabel: string;
  submitDisabled: boolean;
  onCancel: () => void;
  onSubmit: () => void;
  danger?: boolean;
}) {
  return (
    <>
      {error !== null ? (
        <span className="ov-dialog-error" role="alert">
          {error}
        </span>
      ) : null}
      <span className="ov-spacer" />
      <button type="button" className="ov-btn" onClick={onCancel}>
        Cancel
      </button>
      <button
        type="button"
        className={`ov-btn ${danger ? "ov-btn-danger" : "ov-btn-primary"}`}
        disabled={submitDisabled}
        onClick={onSubmit}
      >
        {submitLabel}
      </button>
    </>
  );
}
