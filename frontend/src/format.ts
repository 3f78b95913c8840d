const KiB = 1024;
const MiB = 1024 * 1024;

/**
 * Byte counts as B, KB or MB with one decimal. The quotients are exact binary
 * fractions, so toFixed's tie rule (the larger neighbour) rounds halves up.
 */
export function formatBytes(n: number): string {
  if (n < KiB) return `${Math.trunc(n)} B`;
  if (n < MiB) return `${(n / KiB).toFixed(1)} KB`;
  return `${(n / MiB).toFixed(1)} MB`;
}

/** The text of a failed call, as the error bar shows it. */
export function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

/** Map names in ascending code-unit order; an absent table counts as empty. */
export function sortedMapNames(maps: Record<string, number> | null | undefined): string[] {
  return Object.keys(maps ?? {}).sort();
}
