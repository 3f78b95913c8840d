import { formatBytes } from "../format";
import type { TileInfo } from "../types";
import { MapList, StatTiles } from "./StatTiles";

const pending = "…";

export function TileInfoPanel({ tiles }: { tiles: TileInfo }) {
  const mapCount = Object.keys(tiles.maps ?? {}).length;
  return (
    <section className="panel tile-panel">
      <h3 className="panel-title">瓦片信息</h3>
      <StatTiles
        stats={[
          { label: "瓦片总数", value: tiles.loaded ? String(tiles.total) : pending },
          { label: "占用空间", value: tiles.loaded ? formatBytes(tiles.size) : pending },
          { label: "地图数量", value: mapCount !== 0 ? String(mapCount) : pending },
        ]}
      />
      <MapList maps={tiles.maps} />
    </section>
  );
}
