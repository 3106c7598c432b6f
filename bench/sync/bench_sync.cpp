// Sync benchmark.
//
// The first cloud_snapshot of 1,000, 6,000, 60,000 and 200,000 records from the stand-in planner
// over HTTPS on loopback, against the tightest fair floor: one libcurl easy handle of its own
// (not the program's client), reused for every page, fetching the same pages into memory and
// parsing each with simdjson's DOM parser. Twice: with the stand-in sending large pages (30
// pages hold every record) and answering exactly the 200 records asked for (a pull then holds
// at most 6,000, its 30-request cap). Cold: each measurement in a fresh process with a fresh
// HOME (first pull, new TLS connection); warm: in this process after a first pull. The two
// sides alternate, each round's ratio is taken, and the table gives the median ratio with its
// spread. Then the client side alone (read and merge the fetched pages, build the snapshot
// text) against parsing the same pages with simdjson's DOM parser, with its growth, and the
// record mappings alone on mirrors of growing size. The machine's load average is printed
// before and after.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "integration/cloud/standin.h"
#include "cloud/commands.h"
#include "cloud/local_changes.h"
#include "cloud/page_views.h"
#include "cloud/sync_protocol.h"
#include "state/app_state.h"
#include "state/desktop.h"
#include "state/http_configs.h"
#include "base/curl_library.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace cloud = lumra::cloud;
namespace state = lumra::state;

constexpr char kToken[] = "lmr_bench_token";
constexpr char kAccount[] = "acct-bench-0001";
constexpr char kDay[] = "2025-03-07";

class NullDesktop : public lumra::state::Desktop {
 public:
  void navigate_main_window(std::string_view) override {}
  void notify(std::string_view, std::string_view) override {}
  void emit_all(std::string_view, const json&) override {}
  std::expected<void, std::string> remove_site_data(std::string_view) override { return {}; }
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
state::CloudCache make_mirror(int records) {
  state::CloudCache mirror;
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

void sign_in(lumra::state::AppState& state) {
  *state.session.lock() =
      lumra::state::SessionRecord{kToken, std::nullopt, kAccount, std::nullopt, std::nullopt};
}

cloud::CloudEnv bench_env(const std::string& origin) {
  cloud::CloudEnv env = cloud::default_cloud_env();
  env.api_origin = origin;
  env.clock = [] {
    return cloud::local_clock_at(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7), 0);
  };
  return env;
}

// The floor: one libcurl easy handle, set up once and reused for every page of every pull
// (its connection stays open between pulls), writing each body into one buffer that keeps its
// room, parsed with simdjson's DOM parser. The requests are the program's: the same URLs, the
// same headers that matter (Authorization, User-Agent) and the same time limit.
class Floor {
 public:
  Floor() : lib_(*base::curl::library()) {
    const base::ClientConfig config = lumra::state::shared_client_config();
    handle_ = lib_.easy_init();
    lib_.easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    lib_.easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    lib_.easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    lib_.easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
    if (config.user_agent) lib_.easy_setopt(handle_, CURLOPT_USERAGENT, config.user_agent->c_str());
    if (!config.extra_ca_file.empty())
      lib_.easy_setopt(handle_, CURLOPT_CAINFO, config.extra_ca_file.c_str());
    lib_.easy_setopt(handle_, CURLOPT_WRITEFUNCTION, on_body);
    lib_.easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    headers_ =
        lib_.slist_append(headers_, (std::string("Authorization: Bearer ") + kToken).c_str());
    lib_.easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Floor() {
    lib_.easy_cleanup(handle_);
    lib_.slist_free_all(headers_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // One pull: the number of records read, or -1 on a failure. Without parsing, the cursor is
  // found by text and the bodies are kept when asked.
  long pull(const std::string& origin, bool parse, std::vector<std::string>* bodies = nullptr) {
    std::optional<std::string> cursor;
    long records = 0;
    for (int i = 0; i < cloud::kPullMaxRequests; ++i) {
      std::string url = cloud::sync_url(origin, cursor);
      lib_.easy_setopt(handle_, CURLOPT_URL, url.c_str());
      body_.clear();
      if (lib_.easy_perform(handle_) != CURLE_OK) return -1;
      long status = 0;
      lib_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) return -1;
      if (bodies) {
        bodies->push_back(body_);
        bodies->back().reserve(body_.size() + simdjson::SIMDJSON_PADDING);
      }
      if (!parse) {
        std::string_view more = text_after_key(body_, "hasMore");
        std::string_view next = text_after_key(body_, "cursor");
        if (!more.starts_with("true") || !next.starts_with('"')) break;
        cursor = std::string(next.substr(1, next.find('"', 1) - 1));
        continue;
      }
      body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
      simdjson::dom::element doc;
      if (parser_.parse(body_.data(), body_.size(), false).get(doc)) return -1;
      for (const char* kind : {"tasks", "meetings", "focusSessions"}) {
        simdjson::dom::array list;
        if (!doc["changes"][kind].get(list)) records += static_cast<long>(list.size());
      }
      bool more = false;
      std::string_view next;
      if (doc["hasMore"].get(more) || !more || doc["cursor"].get(next)) break;
      cursor = std::string(next);
    }
    return records;
  }

  // What follows `"key":` in a body (white space skipped), found by text.
  static std::string_view text_after_key(std::string_view body, std::string_view key) {
    std::string quoted = "\"" + std::string(key) + "\"";
    std::size_t at = body.rfind(quoted);
    if (at == std::string_view::npos) return {};
    std::size_t i = body.find_first_not_of(" :", at + quoted.size());
    return i == std::string_view::npos ? std::string_view() : body.substr(i);
  }

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  const base::curl::Library& lib_;
  CURL* handle_ = nullptr;
  struct curl_slist* headers_ = nullptr;
  std::string body_;
  simdjson::dom::parser parser_;
};

// The floor's parsing alone, on pages already in memory: the number of records.
long parse_bodies(simdjson::dom::parser& parser, const std::vector<std::string>& bodies) {
  long records = 0;
  for (const auto& body : bodies) {
    simdjson::dom::element doc;
    if (parser.parse(body).get(doc)) return -1;
    for (const char* kind : {"tasks", "meetings", "focusSessions"}) {
      simdjson::dom::array list;
      if (!doc["changes"][kind].get(list)) records += static_cast<long>(list.size());
    }
  }
  return records;
}

// The client side alone: read and merge the pages into a fresh mirror, then build the snapshot
// text. The number of records the mirror holds; the milliseconds in `ms`.
long client_side(const std::vector<base::Response>& replies, double& ms) {
  auto start = Clock::now();
  state::CloudCache mirror;
  {
    cloud::PullSession session(mirror);
    for (const auto& reply : replies)
      if (!session.take_reply(reply)) return -1;
    session.finish();
  }
  (void)cloud::build_snapshot_text(mirror, kDay, 0);
  ms = ms_since(start);
  return static_cast<long>(mirror.tasks.size() + mirror.meetings.size());
}

std::vector<base::Response> as_replies(const std::vector<std::string>& bodies) {
  std::vector<base::Response> replies(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    replies[i].status = 200;
    replies[i].body = bodies[i];
  }
  return replies;
}

// One measurement in this process: prints milliseconds, or fails.
int child_main(const std::string& what, const std::string& origin) {
  lumra::state::AppState state;
  sign_in(state);
  NullDesktop desktop;
  cloud::CloudEnv env = bench_env(origin);
  // The program opens libcurl at its first request; both sides measure from an open library.
  if (!base::curl::library()) return 1;
  if (what == "mirror") {
    // The heap that a pulled mirror holds (for bench/sync/memory.py): in use after the pull
    // and the parsers' release, less in use before.
    {
      // A first pull sets up what every later one shares (the connection, the handles).
      state::CloudCache first;
      if (!cloud::pull_changes(state.http_client, origin, kToken, first)) return 1;
    }
    std::size_t before = ::mallinfo2().uordblks;
    auto mirror = std::make_unique<state::CloudCache>();
    if (!cloud::pull_changes(state.http_client, origin, kToken, *mirror)) return 1;
    std::size_t after = ::mallinfo2().uordblks;
    std::printf("%zu %lld\n", mirror->tasks.size() + mirror->meetings.size(),
                static_cast<long long>(after) - static_cast<long long>(before));
    return 0;
  }
  if (what == "client" || what == "parse") {
    // The pages are fetched first, untimed; then the client side or the floor's parsing of
    // them, in a process that has not yet held a mirror.
    std::vector<std::string> bodies;
    {
      Floor fetch;
      if (fetch.pull(origin, false, &bodies) != 0 || bodies.empty()) return 1;
    }
    double ms = 0;
    long records;
    if (what == "client") {
      std::vector<base::Response> replies = as_replies(bodies);
      bodies.clear();
      bodies.shrink_to_fit();
      records = client_side(replies, ms);
    } else {
      simdjson::dom::parser parser;
      auto start = Clock::now();
      records = parse_bodies(parser, bodies);
      ms = ms_since(start);
    }
    if (records <= 0) return 1;
    std::printf("%.3f\n", ms);
    return 0;
  }
  auto start = Clock::now();
  bool ok;
  if (what == "snapshot") {
    ok = cloud::cloud_snapshot(state, desktop, env).has_value();
  } else {
    Floor floor;
    ok = floor.pull(origin, true) > 0;
  }
  double ms = ms_since(start);
  if (!ok) return 1;
  std::printf("%.3f\n", ms);
  return 0;
}

// Runs one measurement in a fresh process with a fresh HOME.
double cold_run(const std::string& what, const std::string& origin, bool& ok) {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("bench-sync-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command =
      "HOME='" + home.string() + "' '" + self + "' --child " + what + " '" + origin + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  double ms = -1;
  if (!pipe || std::fscanf(pipe, "%lf", &ms) != 1) ok = false;
  if (pipe && ::pclose(pipe) != 0) ok = false;
  std::filesystem::remove_all(home);
  return ms;
}

struct Ratio {
  double median, q1, q3, low, high;
  double a_ms, b_ms;  // medians of each side
};

// Alternates the two, starting with the other one every round; ratios a/b per round.
Ratio alternate(int rounds, const std::function<double()>& a, const std::function<double()>& b) {
  std::vector<double> ratios, as, bs;
  for (int i = 0; i < rounds; ++i) {
    double ta, tb;
    if (i % 2 == 0) {
      ta = a();
      tb = b();
    } else {
      tb = b();
      ta = a();
    }
    as.push_back(ta);
    bs.push_back(tb);
    ratios.push_back(ta / tb);
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  return Ratio{median(ratios), sorted[n / 4], sorted[(3 * n) / 4], sorted.front(),
               sorted.back(),  median(as),    median(bs)};
}

struct PullRow {
  bool exact = false;  // the stand-in answers exactly the 200 asked for
  int records = 0;     // seeded
  int pulled = 0;      // held by a pull
  Ratio cold, warm, client, client_cold;
};

// Number of rounds: BENCH_SYNC_ROUNDS scales them (a quick look: 0.3).
int rounds_of(int n) {
  static const double scale = [] {
    const char* s = std::getenv("BENCH_SYNC_ROUNDS");
    double v = s ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
  }();
  return std::max(3, static_cast<int>(n * scale) | 1);
}

int pull_part(std::vector<PullRow>& rows) {
  auto started = lumra::testing::StandIn::start(LUMRA_SOURCE_DIR, LUMRA_BINARY_DIR);
  if (!started) {
    std::fprintf(stderr, "bench_sync: %s\n", started.error().c_str());
    return 1;
  }
  auto& server = **started;
  const std::string origin = server.api_origin();
  lumra::state::AppState state;
  sign_in(state);
  NullDesktop desktop;
  cloud::CloudEnv env = bench_env(origin);
  if (!base::curl::library()) return 1;
  Floor floor;  // the warm floor: its connection stays open from pull to pull
  simdjson::dom::parser parser;

  for (bool exact : {false, true}) {
    for (int records : {1000, 6000, 60000, 200000}) {
      const int whole_pull = cloud::kPullPageLimit * cloud::kPullMaxRequests;
      const int meetings = records / 6;
      json page_size = !exact && records > whole_pull
                           ? json((records + cloud::kPullMaxRequests - 1) / cloud::kPullMaxRequests)
                           : json(nullptr);
      const int pulled = exact ? std::min(records, whole_pull) : records;
      if (!server.post("/__control/sync/reset", json::object()) ||
          !server.post("/__control/sync/token", {{"token", kToken}, {"account", kAccount}}) ||
          !server.post("/__control/sync/options", {{"page_size", page_size}, {"endless", false}}) ||
          !server.post(
              "/__control/sync/seed",
              {{"account", kAccount},
               {"generate",
                {{"tasks", records - meetings}, {"meetings", meetings}, {"day", kDay}}}})) {
        std::fprintf(stderr, "bench_sync: could not seed the stand-in\n");
        return 1;
      }
      long first = floor.pull(origin, true);
      bool ok = first == pulled;
      if (!ok) std::fprintf(stderr, "bench_sync: floor read %ld records of %d\n", first, pulled);
      const int rounds = rounds_of(pulled >= 60000 ? 7 : 11);
      // A cold round is one fresh process a side, and single rounds swing by a third with the
      // server's and the machine's timing: the cold median takes more of them.
      const int cold_rounds = rounds_of(pulled >= 60000 ? 11 : 31);
      PullRow row{exact, records, pulled, {}, {}, {}, {}};
      row.cold = alternate(
          cold_rounds, [&] { return cold_run("snapshot", origin, ok); },
          [&] { return cold_run("floor", origin, ok); });

      ok &= cloud::cloud_snapshot(state, desktop, env).has_value();  // warm the connection
      row.warm = alternate(
          rounds,
          [&] {
            auto start = Clock::now();
            ok &= cloud::cloud_snapshot(state, desktop, env).has_value();
            return ms_since(start);
          },
          [&] {
            auto start = Clock::now();
            ok &= floor.pull(origin, true) == pulled;
            return ms_since(start);
          });

      // The client side alone: read and merge the fetched pages, then build the snapshot
      // text, against the floor's parsing of the same pages.
      std::vector<std::string> bodies;
      ok &= floor.pull(origin, false, &bodies) == 0 && !bodies.empty();
      std::vector<base::Response> replies = as_replies(bodies);
      row.client = alternate(
          rounds,
          [&] {
            double ms = 0;
            ok &= client_side(replies, ms) == pulled;
            return ms;
          },
          [&] {
            auto start = Clock::now();
            ok &= parse_bodies(parser, bodies) == pulled;
            return ms_since(start);
          });
      // The same in fresh processes, which have not yet held a mirror: the first pull of a
      // session takes all its memory anew.
      row.client_cold = alternate(
          cold_rounds, [&] { return cold_run("client", origin, ok); },
          [&] { return cold_run("parse", origin, ok); });
      if (!ok) {
        std::fprintf(stderr, "bench_sync: a pull failed or came back incomplete\n");
        return 1;
      }
      rows.push_back(row);
      std::fprintf(stderr, "bench_sync: %s pages, %d records done\n", exact ? "exact" : "large",
                   records);
    }
  }
  return 0;
}

std::string ratio_cell(const Ratio& r) {
  char buf[112];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f) [%.2f-%.2f] %.1f/%.1f ms", r.median, r.q1, r.q3,
                r.low, r.high, r.a_ms, r.b_ms);
  return buf;
}

void print_pull_rows(const std::vector<PullRow>& rows) {
  std::printf(
      "cloud_snapshot against its floor (one reused libcurl easy handle, simdjson DOM): median "
      "of per-round ratios (interquartile range) [min-max] and each side's median\n");
  std::printf("%-6s %8s %7s  %-48s %-48s\n", "pages", "seeded", "pulled", "cold: snapshot/floor",
              "warm: snapshot/floor");
  for (const auto& r : rows)
    std::printf("%-6s %8d %7d  %-48s %-48s\n", r.exact ? "200" : "large", r.records, r.pulled,
                ratio_cell(r.cold).c_str(), ratio_cell(r.warm).c_str());

  std::printf(
      "\nclient side (read and merge the pages, build the snapshot text) against parsing them "
      "with simdjson's DOM parser; in this process, and in fresh ones\n");
  std::printf("%-6s %7s  %-48s %8s %-21s  %-48s %8s %-21s\n", "pages", "pulled",
              "in process: client side/DOM parse", "us/rec", "growth (time, records)",
              "fresh process: client side/DOM parse", "us/rec", "growth (time, records)");
  const PullRow* previous = nullptr;
  auto growth = [&](const PullRow& r, const Ratio PullRow::*ratio) {
    char buf[32] = "";
    if (previous && previous->exact == r.exact && previous->pulled < r.pulled)
      std::snprintf(buf, sizeof buf, "x%.2f for x%.2f", (r.*ratio).a_ms / (previous->*ratio).a_ms,
                    static_cast<double>(r.pulled) / previous->pulled);
    return std::string(buf);
  };
  for (const auto& r : rows) {
    std::printf("%-6s %7d  %-48s %8.3f %-21s  %-48s %8.3f %-21s\n", r.exact ? "200" : "large",
                r.pulled, ratio_cell(r.client).c_str(), 1000.0 * r.client.a_ms / r.pulled,
                growth(r, &PullRow::client).c_str(), ratio_cell(r.client_cold).c_str(),
                1000.0 * r.client_cold.a_ms / r.pulled, growth(r, &PullRow::client_cold).c_str());
    previous = &r;
  }
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[128] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  std::size_t third = 0;
  for (int i = 0; i < 3 && third != std::string::npos; ++i) third = s.find(' ', third + 1);
  return s.substr(0, third) + " (" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores)";
}

void mapping_part(std::vector<Row>& snapshot_rows, std::vector<Row>& today_rows,
                  std::vector<Row>& local_rows) {
  for (int records : {1000, 6000, 60000}) {
    const state::CloudCache base = make_mirror(records);
    const int runs = records >= 60000 ? 5 : 9;

    state::CloudCache mirror;
    cloud::SnapshotResult snapshot;
    snapshot_rows.push_back({"build_snapshot_text (the command's text)", records,
                             measure(
                                 runs, [&] { mirror = base; },
                                 [&] { (void)cloud::build_snapshot_text(mirror, kDay, 0); })});
    snapshot = cloud::build_snapshot(mirror, kDay, 0);
    today_rows.push_back(
        {"build_today_text (the command's text)", records,
         measure(
             runs, [] {}, [&] { (void)cloud::build_today_text(base, kDay, 0, "12:00"); })});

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
    state::CloudCache shown;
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

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argv[2], argv[3]);
  std::printf("load average before: %s\n", load_average().c_str());
  std::fflush(stdout);
  std::vector<PullRow> pull_rows;
  int rc = pull_part(pull_rows);
  if (rc == 0) print_pull_rows(pull_rows);

  std::vector<Row> snapshot_rows, today_rows, local_rows;
  mapping_part(snapshot_rows, today_rows, local_rows);
  std::printf("\nMappings alone (half the records on the day)\n");
  std::vector<Row> all = snapshot_rows;
  all.insert(all.end(), today_rows.begin(), today_rows.end());
  all.insert(all.end(), local_rows.begin(), local_rows.end());
  print_rows(all);
  print_growth(all);
  std::printf("\nload average after:  %s\n", load_average().c_str());
  return rc;
}
