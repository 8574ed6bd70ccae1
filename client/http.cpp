#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace quorvel_client {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What the callbacks of one request fill in.
struct Transfer {
  Http_reply reply;
  std::optional<std::size_t> body_limit;
  bool too_large = false;
  long status = 0;             // of the response being received
  bool ended_at_head = false;  // its body was not wanted
};

// The number of a status line "HTTP/1.1 302 Found"; 0 when there is none.
long status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(space + 1);
  long status = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), status);
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line = trimmed({data, size * count});
  // Each response (an interim one, then the final one) starts with its
  // status line; only the last one's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer.reply.status_line = line;
    transfer.reply.headers.clear();
    transfer.status = status_of(line);
  } else if (line.empty() && transfer.status >= 200) {
    // The end of the final head. A redirection's body, or one that nobody
    // reads, could be endless: the transfer ends here.
    if (!transfer.body_limit || is_redirection(transfer.status)) {
      transfer.ended_at_head = true;
      return 0;
    }
    // A body announced larger than allowed is refused before it comes.
    if (const std::optional<std::string> length = transfer.reply.header("content-length")) {
      std::size_t announced = 0;
      const auto [end, failed] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (failed == std::errc::result_out_of_range || (failed == std::errc() && announced > *transfer.body_limit)) {
        transfer.too_large = true;
        return 0;
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.reply.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

// `location` resolved against `base`.
Result<std::string> resolved(const std::string& base, const std::string& location) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return error("curl_url failed");
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0);
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK)
    return error(
        fmt::format("cannot follow the redirection from {} to {}: {}", base, location, curl_url_strerror(code)));
  std::string result(text);
  curl_free(text);
  return result;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer.body_limit) return bytes;
  if (bytes > *transfer.body_limit - transfer.reply.body.size()) {
    transfer.too_large = true;
    return 0;  // aborts the transfer
  }
  transfer.reply.body.append(data, bytes);
  return bytes;
}

}  // namespace

std::optional<std::string> Http_reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_text_ignoring_case(key, name)) return value;
  return std::nullopt;
}

bool is_redirection(long status) { return (status >= 300 && status <= 305) || status == 307; }

std::string pp_http_reply(const Http_reply& reply) {
  std::string out = reply.status_line.empty() ? fmt::format("status {}", reply.status) : reply.status_line;
  for (const auto& [key, value] : reply.headers) out += fmt::format("; {}: {}", key, value);
  return out;
}

void Http_connector::Cleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

Result<Http_connector> Http_connector::create(Http_limits limits) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return error(fmt::format("curl_global_init: {}", curl_easy_strerror(initialised)));
  CURL* const handle = curl_easy_init();
  if (handle == nullptr) return error("curl_easy_init failed");
  return Http_connector(handle, limits);
}

Result<Http_reply> Http_connector::get(const std::string& url, long max_redirects,
                                       std::optional<std::size_t> body_limit) {
  // Redirections are followed here, not by libcurl, which would read the
  // body of each to its end.
  const bool https_only = url.starts_with("https:");
  std::string current = url;
  for (long followed = 0;; ++followed) {
    Http_reply reply = TRY(get_one(current, body_limit));
    if (max_redirects == 0 || !is_redirection(reply.status)) return reply;
    const std::optional<std::string> location = reply.header("location");
    if (!location) return reply;
    if (followed == max_redirects) return error(fmt::format("Maximum ({}) redirects followed", max_redirects));
    current = TRY(resolved(current, *location));
    // What was asked for over HTTPS is not taken from plain HTTP.
    if (!current.starts_with("https:") && (https_only || !current.starts_with("http:")))
      return error(fmt::format("refused a redirection from {} to another protocol", url));
  }
}

Result<Http_reply> Http_connector::get_one(const std::string& url, std::optional<std::size_t> body_limit) {
  CURL* const handle = handle_.get();
  Transfer transfer{{}, body_limit};
  char message[CURL_ERROR_SIZE] = "";
  // Options stay on the handle from one request to the next: each request
  // sets all of them.
  const CURLcode set[] = {
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count())),
      // Less than a byte a second for that long: nothing is coming.
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L),
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.no_progress.count())),
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer),
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer),
  };
  for (const CURLcode code : set)
    if (code != CURLE_OK) return error(fmt::format("curl_easy_setopt: {}", curl_easy_strerror(code)));
  // The buffer is the handle's for this request only.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
  const CURLcode performed = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (transfer.too_large)
    return error(fmt::format("the body of {} exceeds {} bytes", url, body_limit.value_or(0)));
  if (performed == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t ready = 0;  // microseconds until the request could be sent
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
    if (ready == 0)
      return error(fmt::format("timed out: no connection to {} within {}s", url, limits_.connect.count()));
    return error(fmt::format("timed out: nothing received from {} for {}s", url, limits_.no_progress.count()));
  }
  if (performed != CURLE_OK && !(transfer.ended_at_head && performed == CURLE_WRITE_ERROR))
    return error(message[0] != '\0' ? message : curl_easy_strerror(performed));
  transfer.reply.status = transfer.status;
  return std::move(transfer.reply);
}

}  // namespace quorvel_client
