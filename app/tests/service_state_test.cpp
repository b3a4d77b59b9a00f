// The service state: lidar figures from driver samples, the request lifecycle, the bounded live
// copy, the request counters and the stop-to-reply histogram.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service_state.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<CountPoint> line_of(size_t n, double z) {
    std::vector<CountPoint> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = CountPoint{static_cast<double>(i), 100.0, z};
    return v;
}

TEST(ServiceStateLidar, RatesAndAgeFromSuccessiveSamples) {
    ServiceState s;
    const auto t0 = Clock::now();
    LidarProbe p;
    p.open = true;
    p.counters_known = true;
    p.scans_received = 1000;
    p.recv_buffers = 500;
    p.packets_discarded = 3;
    p.queue_drops = 7;
    s.update_lidar(p, t0);
    EXPECT_EQ(s.snapshot().lidar.last_packet_age_ms, 0);

    p.scans_received = 1025;  // 25 scans in half a second
    p.recv_buffers = 510;
    s.update_lidar(p, t0 + 500ms);
    auto l = s.snapshot().lidar;
    EXPECT_TRUE(l.connected);
    EXPECT_DOUBLE_EQ(l.scans_per_s, 50.0);
    EXPECT_EQ(l.scans_total, 1025u);
    EXPECT_EQ(l.packets_discarded, 3u);
    EXPECT_EQ(l.queue_drops, 0u);  // nobody collected: the queue overflows by design
    EXPECT_EQ(l.queue_drops_idle, 7u);
    EXPECT_EQ(l.last_packet_age_ms, 0);

    // Nothing new for 1.5 s: the age grows, the rate falls to 0.
    s.update_lidar(p, t0 + 2000ms);
    l = s.snapshot().lidar;
    EXPECT_EQ(l.last_packet_age_ms, 1500);
    EXPECT_DOUBLE_EQ(l.scans_per_s, 0.0);

    // A reconnect in progress is not "connected", whatever the socket says.
    p.reconnecting = true;
    p.reconnects = 1;
    s.update_lidar(p, t0 + 2250ms);
    l = s.snapshot().lidar;
    EXPECT_FALSE(l.connected);
    EXPECT_TRUE(l.reconnecting);
    EXPECT_EQ(l.reconnects, 1u);
}

TEST(ServiceStateLidar, QueueDropsCountOnlyWhileCollecting) {
    ServiceState s;
    const auto t0 = Clock::now();
    LidarProbe p;
    p.open = true;
    p.counters_known = true;
    p.queue_drops = 500;  // overflow while idle
    s.update_lidar(p, t0);
    s.note_collect_begin(510);
    p.queue_drops = 514;
    s.update_lidar(p, t0 + 250ms);
    auto l = s.snapshot().lidar;
    EXPECT_EQ(l.queue_drops, 4u);  // seen while the collection runs
    EXPECT_EQ(l.queue_drops_idle, 510u);
    s.note_collect_end(6);  // the collector's own figure at its end
    p.queue_drops = 900;    // idle again
    s.update_lidar(p, t0 + 500ms);
    l = s.snapshot().lidar;
    EXPECT_EQ(l.queue_drops, 6u);
    EXPECT_EQ(l.queue_drops_idle, 894u);
}

TEST(ServiceStateLidar, NoDataSeenMeansUnknownAgeAndCollectedScansStandInForDriverCounters) {
    ServiceState s;
    const auto t0 = Clock::now();
    LidarProbe p;
    p.open = true;
    s.update_lidar(p, t0);
    EXPECT_EQ(s.snapshot().lidar.last_packet_age_ms, -1);

    const auto pts = line_of(10, 0);
    for (int i = 0; i < 5; ++i) s.note_scan(40, pts.data(), pts.size());
    p.recv_buffers = 5;
    s.update_lidar(p, t0 + 1000ms);
    auto l = s.snapshot().lidar;
    EXPECT_DOUBLE_EQ(l.scans_per_s, 5.0);
    EXPECT_DOUBLE_EQ(l.points_per_scan, 40.0);  // raw points, not the kept ones
    EXPECT_EQ(l.scans_collected, 5u);
    EXPECT_EQ(l.last_packet_age_ms, 0);
}

TEST(ServiceStateRequest, LifecycleFromStartToFinishedTask) {
    ServiceState s;
    s.begin_request("count", "A17", 8.0);
    const auto pts = line_of(30, 5);
    s.note_scan(100, pts.data(), pts.size());
    s.note_scan(100, pts.data(), 20);
    auto snap = s.snapshot();
    ASSERT_TRUE(snap.running.active);
    EXPECT_FALSE(snap.running.finishing);
    EXPECT_EQ(snap.running.function, "count");
    EXPECT_EQ(snap.running.task_id, "A17");
    EXPECT_DOUBLE_EQ(snap.running.scan_time_s, 8.0);
    EXPECT_EQ(snap.running.points, 50u);
    EXPECT_EQ(snap.running.scans, 2u);
    EXPECT_GE(snap.running.elapsed_ms, 0);

    s.note_claimed();
    EXPECT_TRUE(s.snapshot().running.finishing);
    FinishedTask t;
    t.function = "count";
    t.task_id = "A17";
    t.summary = "count 24";
    t.reply = "{\"code\":200}";
    t.stop_to_reply_ms = 30;
    s.finish_request(t);
    snap = s.snapshot();
    EXPECT_FALSE(snap.running.active);
    ASSERT_EQ(snap.recent.size(), 1u);
    EXPECT_EQ(snap.recent[0].outcome, "done");
    EXPECT_EQ(snap.recent[0].summary, "count 24");
    EXPECT_GT(snap.recent[0].finished_unix_ms, 0);
    EXPECT_EQ((snap.requests[{"count", "done"}]), 1u);
    EXPECT_EQ(snap.stop_to_reply.count, 1u);
}

// The collector's notes belong to the running request: none without one, none once it was
// claimed, and a new request starts without the last one's.
TEST(ServiceStateRequest, CollectionNotesBelongToTheRunningRequestOnly) {
    ServiceState s;
    CollectionSoFar f;
    f.losses.scans_missing = 7;
    s.note_collection(f);  // the automatic mode's collection: no request runs
    s.begin_request("count", "A", 0);
    EXPECT_FALSE(s.snapshot().running.collection_known);
    s.note_collection(f);
    RunningRequest r = s.snapshot().running;
    ASSERT_TRUE(r.collection_known);
    EXPECT_EQ(r.collection.losses.scans_missing, 7u);
    s.note_claimed();
    f.losses.scans_missing = 9;
    s.note_collection(f);  // a late note after the claim changes nothing
    EXPECT_EQ(s.snapshot().running.collection.losses.scans_missing, 7u);
    s.begin_request("count", "B", 0);
    EXPECT_FALSE(s.snapshot().running.collection_known);
}

TEST(ServiceStateRequest, DiscardedRequestIsRecordedAndALateFinishKeepsTheNewerRequestRunning) {
    ServiceState s;
    s.begin_request("check", "B1", 0);
    s.end_request_discarded();
    s.begin_request("count", "C1", 0);
    s.note_claimed();
    s.begin_request("count", "C2", 0);  // started while C1's finish still runs
    FinishedTask t;
    t.function = "count";
    t.task_id = "C1";
    s.finish_request(t);
    auto snap = s.snapshot();
    ASSERT_TRUE(snap.running.active);
    EXPECT_EQ(snap.running.task_id, "C2");
    ASSERT_EQ(snap.recent.size(), 2u);
    EXPECT_EQ(snap.recent[0].task_id, "C1");  // newest first
    EXPECT_EQ(snap.recent[1].task_id, "B1");
    EXPECT_EQ(snap.recent[1].outcome, "discarded");
    EXPECT_EQ((snap.requests[{"check", "discarded"}]), 1u);

    // A start that did not happen after all leaves nothing behind.
    s.cancel_request();
    EXPECT_FALSE(s.snapshot().running.active);
    EXPECT_EQ(s.snapshot().recent.size(), 2u);
}

TEST(ServiceStateRequest, RecentListIsBoundedAndTaskDirsAttachToTheNewestMatch) {
    ServiceState s;
    for (size_t i = 0; i < ServiceState::RECENT_TASKS + 5; ++i) {
        FinishedTask t;
        t.function = "count";
        t.task_id = "same";
        t.summary = std::to_string(i);
        s.finish_request(t);
    }
    s.attach_task_dir("count", "same", "data/20240131/083015_same");
    s.attach_task_dir("count", "same", "data/20240131/083016_same");
    s.attach_task_dir("check", "same", "data/x");  // no check task: ignored
    auto snap = s.snapshot();
    ASSERT_EQ(snap.recent.size(), ServiceState::RECENT_TASKS);
    EXPECT_EQ(snap.recent[0].summary, std::to_string(ServiceState::RECENT_TASKS + 4));
    EXPECT_EQ(snap.recent[0].task_dir, "data/20240131/083015_same");
    EXPECT_EQ(snap.recent[1].task_dir, "data/20240131/083016_same");
    EXPECT_EQ(snap.recent[2].task_dir, "");
    EXPECT_EQ((snap.requests[{"count", "done"}]), ServiceState::RECENT_TASKS + 5);
}

// A folder named after its reply belongs to the task that has one on the way, not to a newer
// task of the same id whose folder could not be made at all.
TEST(ServiceStateRequest, ALateFolderSkipsANewerTaskThatCanHaveNone) {
    ServiceState s;
    FinishedTask a;
    a.function = "count";
    a.task_id = "X";
    a.summary = "count 3";
    a.task_dir_problem = "task record could not be written";  // its writer names it later
    s.finish_request(a);
    FinishedTask b = a;
    b.summary = "count 4";
    b.task_dir_problem = "task folder could not be created";
    s.finish_request(b);
    s.attach_task_dir("count", "X", "data/20240131/083015_X");
    const auto snap = s.snapshot();
    ASSERT_EQ(snap.recent.size(), 2u);
    EXPECT_EQ(snap.recent[0].summary, "count 4");
    EXPECT_EQ(snap.recent[0].task_dir, "");
    EXPECT_EQ(snap.recent[0].task_dir_problem, "task folder could not be created");
    EXPECT_EQ(snap.recent[1].task_dir, "data/20240131/083015_X");
    EXPECT_EQ(snap.recent[1].task_dir_problem, "");
}

TEST(ServiceStateLive, CopyStaysBoundedAndCoversTheWholeCollection) {
    ServiceState s;
    const auto early = line_of(1000, 0);
    s.note_scan(1000, early.data(), early.size());  // no request yet: not kept
    EXPECT_TRUE(s.live().points.empty());

    s.begin_request("count", "L", 0);
    const uint64_t seq0 = s.live_seq();
    for (int scan = 0; scan < 300; ++scan) {
        const auto pts = line_of(500, scan);
        s.note_scan(500, pts.data(), pts.size());
    }
    EXPECT_GT(s.live_seq(), seq0);
    LivePoints l = s.live();
    EXPECT_TRUE(l.active);
    EXPECT_LE(l.points.size(), ServiceState::LIVE_MAX_POINTS);
    EXPECT_GE(l.points.size(), ServiceState::LIVE_MAX_POINTS / 4);
    EXPECT_DOUBLE_EQ(l.points.front().z_val, 0.0);
    EXPECT_GE(l.points.back().z_val, 290.0);  // the latest scans are in it too

    // Once claimed the copy stops growing but stays for the view.
    s.note_claimed();
    const size_t kept = s.live().points.size();
    const auto more = line_of(500, 999);
    s.note_scan(500, more.data(), more.size());
    EXPECT_EQ(s.live().points.size(), kept);
    EXPECT_FALSE(s.live().active);
}

TEST(Histogram, BucketsAreCumulative) {
    Histogram h;
    h.observe(0.004);
    h.observe(0.03);
    h.observe(20.0);
    EXPECT_EQ(h.count, 3u);
    EXPECT_DOUBLE_EQ(h.sum_s, 20.034);
    EXPECT_EQ(h.buckets[0], 1u);                               // <= 5 ms
    EXPECT_EQ(h.buckets[2], 1u);                               // <= 25 ms
    EXPECT_EQ(h.buckets[3], 2u);                               // <= 50 ms
    EXPECT_EQ(h.buckets[Histogram::BOUNDS_S.size() - 1], 2u);  // 20 s only in +Inf
}

TEST(ServiceStateThreads, CollectorAndReadersRunTogether) {
    ServiceState s;
    s.begin_request("count", "T", 0);
    std::atomic<bool> stop{false};
    std::thread collector([&] {
        const auto pts = line_of(200, 1);
        while (!stop) s.note_scan(200, pts.data(), pts.size());
    });
    std::thread monitor([&] {
        LidarProbe p;
        p.open = true;
        while (!stop) {
            ++p.recv_buffers;
            s.update_lidar(p);
        }
    });
    uint64_t last = 0;
    while (last < 200000) {
        auto snap = s.snapshot();
        EXPECT_GE(snap.running.points, last);  // never goes back while the request runs
        last = snap.running.points;
        EXPECT_LE(s.live().points.size(), ServiceState::LIVE_MAX_POINTS);
    }
    stop = true;
    collector.join();
    monitor.join();
    EXPECT_EQ(s.snapshot().running.points % 200, 0u);  // whole packets only
}

}  // namespace
