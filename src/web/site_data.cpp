// App::remove_site_data: what the web views keep for one site, found among everything stored
// and removed.
#include "base/text.h"
#include "base/url.h"
#include "web/detail/app_impl.h"

namespace wv {
namespace {

// One removal of a site's data: the fetched records are kept until the removal is done.
struct SiteDataRemoval {
  std::string host;
  std::function<void(Outcome)> done;
  WebKitWebsiteDataManager* manager = nullptr;
  GList* matching = nullptr;

  ~SiteDataRemoval() { g_list_free_full(matching, (GDestroyNotify)webkit_website_data_unref); }
  void finish(Outcome outcome) {
    auto callback = std::move(done);
    delete this;
    if (callback) callback(std::move(outcome));
  }
};

// WebKit groups stored data by site: the registrable domain of the host ("example.com" for
// "app.example.com"), or the host itself when it has none.
bool site_holds_host(std::string_view site, std::string_view host) {
  if (site == host) return true;
  if (site.find('.') == std::string_view::npos) return false;  // "localhost" is not a suffix
  return host.size() > site.size() && host.ends_with(site) &&
         host[host.size() - site.size() - 1] == '.';
}

void on_site_data_removed(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<SiteDataRemoval*>(data);
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                                 &error)) {
    std::string text = error ? error->message : "the stored data was not removed";
    if (error) g_error_free(error);
    return job->finish(std::unexpected(text));
  }
  job->finish({});
}

void on_site_data_fetched(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<SiteDataRemoval*>(data);
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager),
                                                        result, &error);
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    return job->finish(std::unexpected(text));
  }
  for (GList* item = all; item; item = item->next) {
    auto* record = static_cast<WebKitWebsiteData*>(item->data);
    const char* name = webkit_website_data_get_name(record);
    if (name && site_holds_host(name, job->host))
      job->matching = g_list_prepend(job->matching, webkit_website_data_ref(record));
  }
  g_list_free_full(all, (GDestroyNotify)webkit_website_data_unref);
  if (!job->matching) return job->finish({});
  webkit_website_data_manager_remove(job->manager, WEBKIT_WEBSITE_DATA_ALL, job->matching, nullptr,
                                     on_site_data_removed, job);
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
    auto* job = new SiteDataRemoval;
    job->host = host;
    job->done = std::move(done);
    job->manager = webkit_web_context_get_website_data_manager(impl->web_context);
    webkit_website_data_manager_fetch(job->manager, WEBKIT_WEBSITE_DATA_ALL, nullptr,
                                      on_site_data_fetched, job);
  });
}

}  // namespace wv
