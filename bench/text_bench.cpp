// The per-request text work on a 4 KiB request: matching the selected
// profile's list and building the 301. The peer for the search is the
// standard library's byte search once per name, which ignores character
// boundaries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/provider_profiles.h"
#include "common/text.h"
#include "redirect/redirect_response.h"

namespace {

// A plausible content request padded to 4096 bytes with header lines; the
// matching host stands last so the search scans the whole text.
std::string make_request() {
  const std::string host = "Host: cdn-ali.content.steamchina.com\r\n\r\n";
  std::string r = "GET /depot/731/chunk/0123456789abcdef0123456789abcdef01234567 HTTP/1.1\r\n"
                  "User-Agent: Valve/Steam HTTP Client 1.0\r\nAccept: text/html,*/*;q=0.9\r\n";
  const std::string pad = "X-Pad: \xB5\xD8\xD6\xB7 abcdefghijklmnopqrstuvwxyz0123456789\r\n";
  while (r.size() + pad.size() + host.size() <= 4096) r += pad;
  r += "X-Fill: " + std::string(4096 - r.size() - host.size() - 10, 'f') + "\r\n";
  r += host;
  return r;
}

const std::string REQUEST = make_request();
const ProviderProfile& PROFILE = *profile_by_radio("wangsu");

void BM_MatchList_NameFinder(benchmark::State& state) {
  std::string_view req = REQUEST;
  for (auto _ : state) {
    benchmark::DoNotOptimize(req);
    bool hit = PROFILE.match_finder.contains_any(req);
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(REQUEST.size()));
}
BENCHMARK(BM_MatchList_NameFinder);

void BM_MatchList_PeerStringViewFind(benchmark::State& state) {
  std::string_view req = REQUEST;
  for (auto _ : state) {
    benchmark::DoNotOptimize(req);
    bool hit = false;
    for (const auto& entry : PROFILE.match_list()) {
      if (req.find(entry) != std::string_view::npos) { hit = true; break; }
    }
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(REQUEST.size()));
}
BENCHMARK(BM_MatchList_PeerStringViewFind);

void BM_BuildRedirectResponse(benchmark::State& state) {
  std::string_view req = REQUEST;
  for (auto _ : state) {
    benchmark::DoNotOptimize(req);
    Text answer = build_redirect_response(req, PROFILE.target_host);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_BuildRedirectResponse);

// Peer: the same answer put together with plain appends and no marker work.
void BM_BuildRedirectResponse_PeerAppend(benchmark::State& state) {
  std::string_view req = REQUEST;
  for (auto _ : state) {
    benchmark::DoNotOptimize(req);
    size_t a = req.find("GET "), b = req.find(" HTTP/1.1");
    std::string url = "http://" + PROFILE.target_host + std::string(req.substr(a + 4, b - a - 4));
    std::string answer;
    answer.reserve(256 + 2 * url.size());
    answer += "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ";
    answer += url;
    answer += "\r\nServer: Caddy\r\nDate: Sat, 15 Dec 2018 18:01:06 GMT\r\nContent-Length: ";
    answer += std::to_string(32 + url.size());
    answer += "\r\n\r\n<a href=";
    answer += url;
    answer += "\">Moved Permanently</a>.";
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_BuildRedirectResponse_PeerAppend);

}  // namespace

int main(int argc, char** argv) {
  if (REQUEST.size() != 4096 || text_find(REQUEST, "cdn-ali.content.steamchina.com") < 4000) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
