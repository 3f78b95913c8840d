import { useCallback, useLayoutEffect, useRef, useState } from "react";

/** Content below the visible part, in pixels, from which the panel stops following. */
export const FOLLOW_SLACK = 24;

/** The class of chunks that are full: their lines never change, only their laid-out height. */
const FULL_CHUNK = "log-chunk-full";

/**
 * The log box's scrolling. While following, the box shows its end after
 * every change of the log or of the box's size. Otherwise the view never
 * moves by itself: a full chunk above the top of the view that changes
 * height (as chunks do when first laid out at their real height, which some
 * engines do only as they come into view) moves the scroll offset by the
 * same amount, so the rows in view stay where they were. The browsers' own
 * scroll anchoring is turned off in the style sheet (some engines have none),
 * so this is the one rule in every engine. The box's children are the log's
 * chunks, which keep their elements while they exist; `content` is what they
 * show.
 */
export function useLogScroll(content: unknown) {
  const box = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const followingNow = useRef(following);
  const observer = useRef<ResizeObserver | null>(null);
  const heights = useRef(new WeakMap<Element, number>());

  useLayoutEffect(() => {
    followingNow.current = following;
    const el = box.current;
    if (following && el) el.scrollTop = el.scrollHeight;
  }, [content, following]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const known = heights.current;
    const resized = new ResizeObserver((entries) => {
      const viewTop = el.getBoundingClientRect().top;
      let shift = 0;
      for (const { target, borderBoxSize } of entries) {
        const height = borderBoxSize[0].blockSize;
        const before = known.get(target);
        known.set(target, height);
        if (before === undefined || !target.classList.contains(FULL_CHUNK)) continue;
        if (target.getBoundingClientRect().top < viewTop) shift += height - before;
      }
      if (followingNow.current) el.scrollTop = el.scrollHeight;
      else if (Math.abs(shift) >= 0.5) el.scrollTop += shift;
    });
    resized.observe(el);
    observer.current = resized;
    return () => {
      resized.disconnect();
      observer.current = null;
      heights.current = new WeakMap();
    };
  }, []);

  // Each chunk is watched from the render that adds it.
  useLayoutEffect(() => {
    const el = box.current;
    const resized = observer.current;
    if (!el || !resized) return;
    for (const chunk of el.children) {
      if (!heights.current.has(chunk)) resized.observe(chunk);
    }
  }, [content]);

  const onScroll = useCallback(() => {
    const el = box.current;
    if (el) setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK);
  }, []);

  const follow = useCallback(() => setFollowing(true), []);

  return { box, following, follow, onScroll };
}
