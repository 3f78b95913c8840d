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
          <span className="tile-stat-value">{stat.value}</span>
          <span className="tile-stat-label">{stat.label}</span>
        </div>
      ))}
    </div>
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
