import type { Entry } from "./types";

/**
 * Entries per chunk: large enough that the chunk list stays short, small enough
 * that copying the tail is cheap.
 */
export const CHUNK_SIZE = 200;

/**
 * An append-only log held as full, never-changing chunks plus a short tail.
 * Appending copies only the tail (and, once per CHUNK_SIZE entries, the list
 * of chunks), so an update costs the same with 10 entries as with 100,000,
 * and unchanged chunks keep their identity for memoised rendering.
 */
export interface LogList {
  readonly chunks: readonly (readonly Entry[])[];
  readonly tail: readonly Entry[];
  readonly length: number;
}

export const emptyLogList: LogList = { chunks: [], tail: [], length: 0 };

export function logListFrom(entries: readonly Entry[]): LogList {
  const chunks: Entry[][] = [];
  let start = 0;
  for (; entries.length - start > CHUNK_SIZE; start += CHUNK_SIZE) {
    chunks.push(entries.slice(start, start + CHUNK_SIZE));
  }
  return { chunks, tail: entries.slice(start), length: entries.length };
}

export function appendLog(list: LogList, entry: Entry): LogList {
  if (list.tail.length < CHUNK_SIZE) {
    return { chunks: list.chunks, tail: [...list.tail, entry], length: list.length + 1 };
  }
  return { chunks: [...list.chunks, list.tail], tail: [entry], length: list.length + 1 };
}

export function lastEntry(list: LogList): Entry | undefined {
  return list.tail[list.tail.length - 1];
}

export function logEntries(list: LogList): Entry[] {
  return [...list.chunks.flat(), ...list.tail];
}
