import { useLayoutEffect, useRef } from "react";
import { sortedMapNames } from "../format";

export interface Stat {
  label: string;
  value: string;
}

/** A row of statistic tiles, as both tabs show them. */
export function StatTiles({ stats }: { stats: Stat[] }) {
  return (
    <div className="tile-summary">
      {stats.map((stat) => (
        <div className="tile-stat" key={stat.label}>
          <StatValue text={stat.value} />
          <span className="tile-stat-label">{stat.label}</span>
        </div>
      ))}
    </div>
  );
}

/**
 * A figure at the style sheet's size, or drawn just small enough to fit its
 * tile when it is too wide (a store can hold billions of bytes and hundreds of
 * thousands of tiles, and the service tab's column is narrow).
 */
function StatValue({ text }: { text: string }) {
  const span = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = span.current;
    if (!el) return;
    const fit = () => {
      el.style.fontSize = "";
      // Text width follows the font size closely but not exactly (glyphs
      // snap to pixels), so shrink until it fits.
      for (let tries = 0; tries < 4 && el.scrollWidth > el.clientWidth; tries += 1) {
        const size = parseFloat(getComputedStyle(el).fontSize);
        const scaled = (size * el.clientWidth) / el.scrollWidth;
        el.style.fontSize = `${Math.floor(Math.min(scaled, size - 0.1) * 10) / 10}px`;
      }
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [text]);
  return (
    <span className="tile-stat-value" ref={span}>
      {text}
    </span>
  );
}

/** One row per map, in ascending code-unit order of the names. */
export function MapList({
  maps,
  className,
}: {
  maps: Record<string, number> | null;
  className?: string;
}) {
  const names = sortedMapNames(maps);
  return (
    <ul className={className ? `tile-list ${className}` : "tile-list"}>
      {names.map((name) => (
        <li className="tile-item" key={name}>
          <span className="tile-name">{name}</span>
          <span className="tile-count">{maps![name]}</span>
        </li>
      ))}
    </ul>
  );
}
