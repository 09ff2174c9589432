import { useEffect, useState } from "react";
import { invoke, listen } from "./bridge";
import { RecentEventsFeed, WatchApplistFeed, type FeedRow, type RecentEvents } from "./trayFeeds";

/** Calls `onReply` with each watch-list reply (null for a failed poll) while enabled and visible. */
export function useWatchApplistFeed(enabled: boolean, onReply: (reply: unknown) => void): void {
  useEffect(() => {
    if (!enabled) return;
    const feed = new WatchApplistFeed({ invoke, listen }, onReply);
    feed.start();
    return () => feed.stop();
  }, [enabled, onReply]);
}

export function useRecentEventsFeed<Row extends FeedRow>(
  enabled: boolean,
  normalize: (record: unknown) => Row | null,
): RecentEvents<Row> | null {
  const [events, setEvents] = useState<RecentEvents<Row> | null>(null);
  useEffect(() => {
    if (!enabled) return;
    const feed = new RecentEventsFeed<Row>({ invoke, listen }, normalize, setEvents);
    feed.start();
    return () => feed.stop();
  }, [enabled, normalize]);
  return events;
}
