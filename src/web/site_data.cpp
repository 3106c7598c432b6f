// App::remove_site_data: what the web views keep for one site, found among everything stored
// and removed.
#include "web/detail/app_impl.h"
#include "web/glib_ptr.h"
#include "base/text.h"
#include "base/url.h"

namespace wv {
namespace {

// One removal of a site's data: the fetched records are kept until the removal is done.
struct SiteDataRemoval {
  std::string host;
  std::function<void(Outcome)> done;
  WebKitWebsiteDataManager* manager = nullptr;  // the web context's
  GlibList<webkit_website_data_unref> matching;
};

void finish(std::unique_ptr<SiteDataRemoval> job, Outcome outcome) {
  auto callback = std::move(job->done);
  job.reset();
  if (callback) callback(std::move(outcome));
}

// WebKit groups stored data by site: the registrable domain of the host ("example.com" for
// "app.example.com"), or the host itself when it has none.
bool site_holds_host(std::string_view site, std::string_view host) {
  if (site == host) return true;
  if (site.find('.') == std::string_view::npos) return false;  // "localhost" is not a suffix
  return host.size() > site.size() && host.ends_with(site) &&
         host[host.size() - site.size() - 1] == '.';
}

void on_site_data_removed(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SiteDataRemoval> job(static_cast<SiteDataRemoval*>(data));
  g_autoptr(GError) error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                                 &error)) {
    std::string text = error ? error->message : "the stored data was not removed";
    return finish(std::move(job), std::unexpected(std::move(text)));
  }
  finish(std::move(job), {});
}

void on_site_data_fetched(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SiteDataRemoval> job(static_cast<SiteDataRemoval*>(data));
  g_autoptr(GError) error = nullptr;
  g_autolist(WebKitWebsiteData) all = webkit_website_data_manager_fetch_finish(
      WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
  if (error) return finish(std::move(job), std::unexpected(std::string(error->message)));
  GList* matching = nullptr;
  for (GList* item = all; item; item = item->next) {
    auto* record = static_cast<WebKitWebsiteData*>(item->data);
    const char* name = webkit_website_data_get_name(record);
    if (name && site_holds_host(name, job->host))
      matching = g_list_prepend(matching, webkit_website_data_ref(record));
  }
  job->matching.reset(matching);
  if (!matching) return finish(std::move(job), {});
  WebKitWebsiteDataManager* own = job->manager;
  webkit_website_data_manager_remove(own, WEBKIT_WEBSITE_DATA_ALL, matching, nullptr,
                                     on_site_data_removed, job.release());
}

}  // namespace

void App::remove_site_data(const std::string& origin, std::function<void(Outcome)> done) const {
  auto impl = impl_;
  run_on_main([impl, origin, done = std::move(done)]() mutable {
    auto url = base::parse_url(origin);
    // Site data is filed under the host name; an IPv6 address goes without its brackets.
    std::string host = url && url->host ? base::lower(*url->host) : "";
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host.empty()) return done(std::unexpected("not an origin: " + origin));
    if (!impl->web_context) return done({});  // no web view has stored anything
    auto job = std::make_unique<SiteDataRemoval>();
    job->host = host;
    job->done = std::move(done);
    job->manager = webkit_web_context_get_website_data_manager(impl->web_context);
    WebKitWebsiteDataManager* manager = job->manager;
    webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr,
                                      on_site_data_fetched, job.release());
  });
}

}  // namespace wv
