import type { ReactNode } from "react";

export type TabKey = "service" | "resource" | "preview";

const tabs: { key: TabKey; label: string }[] = [
  { key: "service", label: "服务" },
  { key: "resource", label: "地图资源" },
  { key: "preview", label: "地图预览" },
];

interface Props {
  active: TabKey;
  onSelect: (key: TabKey) => void;
  children: ReactNode;
}

/** The tab bar and the body of the active tab; only that body is mounted. */
export function TabStrip({ active, onSelect, children }: Props) {
  return (
    <div className="tabs">
      <div className="tab-bar" role="tablist">
        {tabs.map((tab) => (
          <button
            key={tab.key}
            type="button"
            role="tab"
            aria-selected={tab.key === active}
            className={tab.key === active ? "tab tab-active" : "tab"}
            onClick={() => onSelect(tab.key)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div className="tab-body" role="tabpanel" key={active}>
        {children}
      </div>
    </div>
  );
}
