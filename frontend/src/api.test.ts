import { describe, expect, it } from "vitest";
import { api, eventNames } from "./api";
import { installStandIn } from "./test/standIn";

// The back end registers each operation as Add<ArgumentTypes...>("Name", ...).
const sources = import.meta.glob<string>("../../src/**/*.cpp", {
  query: "?raw",
  import: "default",
  eager: true,
});

function boundOperations(): Map<string, string[]> {
  const table = new Map<string, string[]>();
  for (const text of Object.values(sources)) {
    for (const [, types, name] of text.matchAll(/\bAdd<([^>]*)>\(\s*"(\w+)"/g)) {
      const args = types.split(",").map((type) => type.trim());
      table.set(
        name,
        args.filter((type) => type !== ""),
      );
    }
  }
  return table;
}

// The back end names each event once, in src/app/page_events.h.
const eventTable = import.meta.glob<string>("../../src/app/page_events.h", {
  query: "?raw",
  import: "default",
  eager: true,
});

const sample: Record<string, unknown> = { "std::string": "x", "std::int64_t": 3, bool: true };

describe("the page's contract with the back end", () => {
  it("names exactly the operations the back end binds, forwarding their arguments", async () => {
    const table = boundOperations();
    expect(table.size).toBeGreaterThan(0);
    expect(Object.keys(api).sort()).toEqual([...table.keys()].sort());

    const standIn = installStandIn();
    for (const [name, types] of table) {
      const args = types.map((type) => sample[type]);
      expect(args, `${name} takes only strings, integers and flags`).not.toContain(undefined);
      const operation = api[name as keyof typeof api] as (...a: unknown[]) => Promise<unknown>;
      expect(operation.length, `${name}'s arguments`).toBe(args.length);
      await operation(...args);
      expect(standIn.call).toHaveBeenLastCalledWith(name, ...args);
    }
  });

  it("names exactly the events the back end sends, and the back end sends only those", () => {
    const tables = Object.values(eventTable);
    expect(tables).toHaveLength(1);
    const declared = [...tables[0].matchAll(/= "([a-z]+:[a-z]+)";/g)].map(([, name]) => name);
    expect([...eventNames].sort()).toEqual([...declared].sort());
    // An event named in place, not through the table, would escape this check.
    for (const [file, text] of Object.entries(sources)) {
      expect(text.match(/\bemit\("/g), file).toBeNull();
    }
  });
});
