// Sync benchmark. First, full pulls of 1,000 and 6,000 records (the 30-page ceiling) from the
// stand-in planner over HTTPS on loopback, then the snapshot, as cloud_snapshot does them.
// Then the two record mappings alone (local changes to cloud records; the mirror to the
// snapshot and today's plan) on mirrors of 1,000, 6,000 and 60,000 records, with the growth
// per record between sizes. Prints a table; the figures are medians of several runs.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cloud/commands.h"
#include "cloud/local_changes.h"
#include "cloud/page_views.h"
#include "cloud/sync_protocol.h"
#include "integration/cloud/standin.h"
#include "state/app_state.h"
#include "state/desktop.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace cloud = lumra::cloud;

constexpr char kToken[] = "lmr_bench_token";
constexpr char kAccount[] = "acct-bench-0001";
constexpr char kDay[] = "2025-03-07";

class NullDesktop : public lumra::state::Desktop {
 public:
  void navigate_main_window(std::string_view) override {}
  void notify(std::string_view, std::string_view) override {}
  void emit_all(std::string_view, const json&) override {}
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double measure(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    setup();
    auto start = Clock::now();
    body();
    times.push_back(ms_since(start));
  }
  return median(times);
}

// A mirror like the server's: tasks and meetings, half of them on the day.
cloud::CloudCache make_mirror(int records) {
  cloud::CloudCache mirror;
  int meetings = records / 6;
  for (int i = 0; i < records - meetings; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "task-%07d", i);
    mirror.tasks.emplace_back(
        json{{"id", id},
             {"title", "مهمة رقم " + std::to_string(i)},
             {"completed", i % 3 == 0},
             {"due_date", i % 2 ? kDay : "2025-03-01"},
             {"due_time", "09:30"},
             {"duration_min", 30},
             {"priority", i % 2},
             {"version", 1},
             {"workspace_id", "ws-1"},
             {"notes", R"(lumra-desktop:{"cal":"","person":null,"project":"عمل","subs":[]})"}});
  }
  for (int i = 0; i < meetings; ++i) {
    char id[32], start[40];
    std::snprintf(id, sizeof id, "meet-%07d", i);
    std::snprintf(start, sizeof start, "%sT%02d:%02d:00Z", i % 2 ? kDay : "2025-03-01", 6 + i % 12,
                  i % 60);
    mirror.meetings.emplace_back(json{{"id", id},
                                      {"title", "اجتماع " + std::to_string(i)},
                                      {"starts_at", start},
                                      {"ends_at", nullptr},
                                      {"calendar_source", "google"},
                                      {"notes", R"(lumra-desktop:{"who":"سارة"})"}});
  }
  return mirror;
}

struct Row {
  std::string step;
  int records;
  double ms;
};

void print_rows(const std::vector<Row>& rows) {
  std::printf("%-44s %9s %12s %14s\n", "step", "records", "median ms", "us per record");
  for (const auto& r : rows)
    std::printf("%-44s %9d %12.2f %14.3f\n", r.step.c_str(), r.records, r.ms,
                1000.0 * r.ms / r.records);
}

void print_growth(const std::vector<Row>& rows) {
  std::printf("\ngrowth (time ratio against record ratio; 1.0 is linear)\n");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].step != rows[i - 1].step) continue;
    double time_ratio = rows[i].ms / rows[i - 1].ms;
    double size_ratio = static_cast<double>(rows[i].records) / rows[i - 1].records;
    std::printf("%-44s %6d -> %6d: x%.2f time for x%.1f records (%.2f)\n", rows[i].step.c_str(),
                rows[i - 1].records, rows[i].records, time_ratio, size_ratio,
                time_ratio / size_ratio);
  }
}

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same pages fetched over one kept-alive connection: what the pull would cost if the HTTP
// client reused its connection instead of opening (and TLS-handshaking) one per request.
std::vector<std::string> fetch_pages_one_connection(const std::string& origin,
                                                    const std::string& cert, int pages, bool& ok) {
  std::vector<std::string> bodies;
  CURL* h = curl_easy_init();
  curl_slist* headers =
      curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CAINFO, cert.c_str());
  std::optional<std::string> cursor;
  for (int i = 0; i < pages; ++i) {
    std::string body;
    std::string url = cloud::sync_url(origin, cursor);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    ok &= curl_easy_perform(h) == CURLE_OK;
    auto value = json::parse(body, nullptr, false);
    bodies.push_back(std::move(body));
    if (!value.is_object() || !value.value("hasMore", false)) break;
    cursor = value.value("cursor", std::string());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return bodies;
}

int pull_part(std::vector<Row>& rows) {
  auto started = lumra::testing::StandIn::start(LUMRA_SOURCE_DIR, LUMRA_BINARY_DIR);
  if (!started) {
    std::fprintf(stderr, "bench_sync: %s\n", started.error().c_str());
    return 1;
  }
  auto& server = **started;
  lumra::state::AppState state;
  *state.session.lock() =
      lumra::auth::SessionRecord{kToken, std::nullopt, kAccount, std::nullopt, std::nullopt};
  NullDesktop desktop;
  cloud::CloudEnv env = cloud::default_cloud_env();
  env.api_origin = server.api_origin();
  env.clock = [] {
    return cloud::local_clock_at(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7), 0);
  };

  for (int records : {1000, 6000}) {
    int meetings = records / 6;
    if (!server.post("/__control/sync/reset", json::object()) ||
        !server.post("/__control/sync/token", {{"token", kToken}, {"account", kAccount}}) ||
        !server.post("/__control/sync/seed",
                     {{"account", kAccount},
                      {"generate",
                       {{"tasks", records - meetings}, {"meetings", meetings}, {"day", kDay}}}})) {
      std::fprintf(stderr, "bench_sync: could not seed the stand-in\n");
      return 1;
    }
    const int runs = 7;
    bool ok = true;
    rows.push_back(
        {"pull over https (no snapshot)", records,
         measure(
             runs, [] {},
             [&] {
               cloud::CloudCache mirror;
               ok &= cloud::pull_changes(state.http_client, env.api_origin, kToken, mirror)
                         .has_value();
               ok &= static_cast<int>(mirror.tasks.size() + mirror.meetings.size()) == records;
             })});
    rows.push_back(
        {"cloud_snapshot: pull + install + snapshot", records,
         measure(
             runs, [] {}, [&] { ok &= cloud::cloud_snapshot(state, desktop, env).has_value(); })});
    std::vector<std::string> bodies;
    rows.push_back({"  same GETs on one kept-alive connection", records,
                    measure(
                        runs, [] {},
                        [&] {
                          bodies = fetch_pages_one_connection(env.api_origin, server.cert_file(),
                                                              30, ok);
                        })});
    rows.push_back({"  client side alone: read + merge the pages", records,
                    measure(
                        runs, [] {},
                        [&] {
                          cloud::CloudCache mirror;
                          cloud::PullSession session(mirror);
                          for (const auto& body : bodies) {
                            lumra::net::Response reply;
                            reply.status = 200;
                            reply.body = body;
                            ok &= session.take_reply(reply).has_value();
                          }
                          session.finish();
                        })});
    if (!ok) {
      std::fprintf(stderr, "bench_sync: a pull failed or came back incomplete\n");
      return 1;
    }
  }
  return 0;
}

void mapping_part(std::vector<Row>& snapshot_rows, std::vector<Row>& today_rows,
                  std::vector<Row>& local_rows) {
  for (int records : {1000, 6000, 60000}) {
    const cloud::CloudCache base = make_mirror(records);
    const int runs = records >= 60000 ? 5 : 9;

    cloud::CloudCache mirror;
    cloud::SnapshotResult snapshot;
    snapshot_rows.push_back({"build_snapshot + its JSON text", records,
                             measure(
                                 runs, [&] { mirror = base; },
                                 [&] {
                                   snapshot = cloud::build_snapshot(mirror, kDay, 0);
                                   (void)cloud::to_json_text(snapshot);
                                 })});
    today_rows.push_back({"build_today_payload + its JSON text", records,
                          measure(
                              runs, [] {},
                              [&] {
                                (void)cloud::to_json_text(
                                    cloud::build_today_payload(base, kDay, 0, "12:00"));
                              })});

    // The web client's records of the day: every tenth title changed, every twentieth task
    // deleted, a few new ones; then the local-changes mapping against the snapshot's mirror.
    json tasks = json::parse(snapshot.tasksState);
    json kept = json::array();
    for (std::size_t i = 0; i < tasks["tasks"].size(); ++i) {
      if (i % 20 == 19) continue;
      json t = tasks["tasks"][i];
      if (i % 10 == 0) t["title"] = t["title"].get<std::string>() + " *";
      kept.push_back(std::move(t));
    }
    for (int i = 0; i < 5; ++i)
      kept.push_back({{"id", "new-" + std::to_string(i)}, {"title", "جديدة"}, {"date", kDay}});
    tasks["tasks"] = std::move(kept);
    const json meetings = json::parse(snapshot.meetState);
    const json settings = {{"theme", "light"}};
    cloud::CloudCache shown;
    {
      shown = base;
      cloud::build_snapshot(shown, kDay, 0);
    }
    local_rows.push_back({"map_local_changes (day records vs mirror)", records,
                          measure(
                              runs, [&] { mirror = shown; },
                              [&] {
                                auto batch = cloud::map_local_changes(
                                    mirror, tasks, meetings, settings, "2025-03-07T10:00:00.000Z",
                                    0, std::string(kAccount));
                                if (batch.tasks.empty())
                                  std::fprintf(stderr, "bench_sync: empty batch\n");
                              })});
  }
}

}  // namespace

int main() {
  std::vector<Row> pull_rows;
  int rc = pull_part(pull_rows);
  if (rc == 0) {
    std::printf(
        "Pull from the stand-in over HTTPS on loopback (pages of 200; target: 6,000 records + "
        "snapshot < 100 ms)\n");
    print_rows(pull_rows);
  }

  std::vector<Row> snapshot_rows, today_rows, local_rows;
  mapping_part(snapshot_rows, today_rows, local_rows);
  std::printf("\nMappings alone (half the records on the day)\n");
  std::vector<Row> all = snapshot_rows;
  all.insert(all.end(), today_rows.begin(), today_rows.end());
  all.insert(all.end(), local_rows.begin(), local_rows.end());
  print_rows(all);
  print_growth(all);
  return rc;
}
