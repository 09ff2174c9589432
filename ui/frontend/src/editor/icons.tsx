// Small line icons drawn inline, so no icon font or emoji font is needed.
const props = { width: 14, height: 14, viewBox: "0 0 16 16", fill: "none", stroke: "currentColor", strokeWidth: 1.5, "aria-hidden": true } as const;

export const TrashIcon = () => (
  <svg {...props}>
    <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5" />
  </svg>
);
export const PencilIcon = () => (
  <svg {...props}>
    <path d="M3 13l.6-2.6L10.8 3.2l2 2-7.2 7.2zM9.6 4.4l2 2" />
  </svg>
);
export const ShieldIcon = () => (
  <svg {...props} width={12} height={12}>
    <path d="M8 2l5 2v4c0 3-2.2 5-5 6-2.8-1-5-3-5-6V4z" />
  </svg>
);
export const SearchIcon = () => (
  <svg {...props}>
    <circle cx="7" cy="7" r="4" />
    <path d="M10 10l3.5 3.5" />
  </svg>
);
export const LockIcon = () => (
  <svg {...props}>
    <rect x="3.5" y="7" width="9" height="6.5" rx="1" />
    <path d="M5.5 7V5a2.5 2.5 0 015 0v2" />
  </svg>
);
export const WarnIcon = () => (
  <svg {...props} width={12} height={12}>
    <path d="M8 2.5l6 10.5H2zM8 7v3M8 11.5v.5" />
  </svg>
);
