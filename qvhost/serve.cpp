// SPDX-License-Identifier: Apache-2.0
// qvhost serve: JSON-lines requests on standard input, one JSON line answer
// each on standard output. ACEEs (host-owned), tickets and passtoken texts
// stay alive in this process between requests and are named by small
// numbers in the answers, so a client can sign on, generate, verify and
// release across several requests.
//
//   {"op":"verify","user":"alice","password":"pw","build_acee":true}
//   -> {"op":"verify","codes":"0/0/0","ok":true,"acee":1,"ticket":1,...}
//   {"op":"generate","user":"alice","acee":1,"ticket":1}
//   -> {"op":"generate","codes":"0/0/0","ok":true,"passtoken":"QV-1:..."}
//   {"op":"verify","user":"alice","passtoken":"QV-1:..."}
//   {"op":"release","passtoken":"QV-1:..."}
//   {"op":"version"}
#include "qvhost/commands.h"
#include "tools/prompt/prompt.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvhost::cli {

namespace {

using nlohmann::json;

class Server {
 public:
  explicit Server(Context& context) : context_(context) {}

  json answer(std::string_view line) {
    // A key given twice would otherwise take its last value in silence, so
    // that {"user":"nobody","user":"demo"} signed on demo: one request must
    // say one thing.
    std::vector<std::vector<std::string>> keys;
    bool repeated = false;
    const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) {
        keys.emplace_back();
      } else if (event == json::parse_event_t::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (event == json::parse_event_t::key && !keys.empty()) {
        const std::string& key = parsed.get_ref<const std::string&>();
        std::vector<std::string>& seen = keys.back();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = true;
        seen.push_back(key);
      }
      return true;
    };
    json in = json::parse(line, note_keys, false);
    if (in.is_discarded() || !in.is_object()) return failure("not a JSON object");
    if (repeated) return failure("a key is given twice in one object");
    json out = json::object();
    if (in.contains("id")) out["id"] = in["id"];
    const std::string op = text(in, "op");
    out["op"] = op;
    std::string why;
    context_.log.clear();
    if (op == "verify") {
      why = verify(in, out);
    } else if (op == "generate") {
      why = generate(in, out);
    } else if (op == "release") {
      why = release(in, out);
    } else if (op == "version") {
      std::string version;
      int level = 0;
      if (!context_.module.version(&version, &level)) why = "the module has no version entry";
      out["version"] = version;
      out["level"] = level;
      out["ok"] = why.empty();
    } else if (in.contains("op") && !in["op"].is_string()) {
      why = "\"op\" is a text";
    } else {
      why = op.empty() ? "no \"op\"" : "unknown op \"" + op + "\"";
    }
    if (!why.empty()) {
      out["ok"] = false;
      out["error"] = why;
    }
    // The request's passwords go no further than this answer.
    for (const char* key : {"password", "new_password"})
      if (auto it = in.find(key); it != in.end() && it->is_string()) plat_wipe(it->get_ref<std::string&>());
    json log = json::array();
    for (const auto& e : context_.log.entries())
      log.push_back({{"number", e.number}, {"severity", e.severity}, {"text", e.text}});
    if (!log.empty()) out["log"] = log;
    return out;
  }

  // Every passtoken text still held goes back to the module.
  void finish() {
    for (auto& [text, pointer] : tokens_) release_text(context_, pointer);
    tokens_.clear();
  }

 private:
  static json failure(const std::string& why) { return {{"ok", false}, {"error", why}}; }

  static std::string text(const json& in, const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  static bool flag(const json& in, const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_boolean() && it->get<bool>();
  }
  // Switches must be true or false when given: a "yes" or 1 that silently
  // meant "off" would be a client's mistake passed over.
  static std::string check_flags(const json& in) {
    for (const char* key : {"build_acee", "any"}) {
      auto it = in.find(key);
      if (it != in.end() && !it->is_boolean()) return std::string("\"") + key + "\" is true or false";
    }
    return {};
  }
  // A handle number given in the request: 0 absent, -1 not a number.
  static long handle(const json& in, const char* key) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return 0;
    return it->is_number_integer() ? it->get<long>() : -1;
  }

  static void put_codes(const Codes& codes, json& out) {
    out["codes"] = to_string(codes);
    out["meaning"] = std::string(meaning(codes));
    if (codes.decided()) {
      out["rc"] = codes.rc;
      out["esm_rc"] = codes.esm_rc;
      out["reason"] = codes.reason;
    }
    out["ok"] = codes.succeeded();
  }

  // The number a pointer is known by, a new one the first time; found
  // through the reverse index, so a long run does not slow with what it kept.
  static long keep(void* pointer, std::map<long, void*>& by_id,
                   std::unordered_map<void*, long>& ids, long& last) {
    if (auto it = ids.find(pointer); it != ids.end()) return it->second;
    by_id[++last] = pointer;
    ids[pointer] = last;
    return last;
  }
  long keep_acee(void* acee) { return keep(acee, acees_, acee_ids_, last_acee_); }
  long keep_ticket(void* ticket) { return keep(ticket, tickets_, ticket_ids_, last_ticket_); }

  // The ACEEs of the kKept most recent sign-ons are kept; the oldest beyond
  // them is given back to the host (wiped and freed), so a process that
  // serves for ever stays the same size. Ticket handles name slots of the
  // module's 64-slot table, which sign-ons share, so they are few and stay;
  // the same bound holds them should a module hand out more.
  static constexpr std::size_t kKept = 1024;
  void keep_sign_on() {
    while (acees_.size() > kKept) {
      const auto oldest = acees_.begin();
      context_.host.release_acee(oldest->second);
      released_up_to_ = std::max(released_up_to_, oldest->first);
      forget(oldest->first, acees_, acee_ids_);
    }
    while (tickets_.size() > kKept) forget(tickets_.begin()->first, tickets_, ticket_ids_);
  }
  static void forget(long id, std::map<long, void*>& by_id, std::unordered_map<void*, long>& ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    ids.erase(it->second);
    by_id.erase(it);
  }
  std::string no_such_acee(long id) const {
    if (id > 0 && id <= released_up_to_) {
      return "acee " + std::to_string(id) + " was given back: serve keeps the " +
             std::to_string(kKept) + " most recent";
    }
    return "no such acee";
  }

  // Text fields must be texts when given; a number where a password belongs is
  // a client's mistake, not an empty password.
  static std::string check_texts(const json& in) {
    if (auto it = in.find("op"); it != in.end() && !it->is_string()) return "\"op\" is a text";
    for (const char* key : {"user", "password", "new_password", "group", "passtoken"}) {
      auto it = in.find(key);
      if (it != in.end() && !it->is_string()) return std::string("\"") + key + "\" is a text";
    }
    return {};
  }

  std::string verify(const json& in, json& out) {
    if (std::string why = check_texts(in); !why.empty()) return why;
    if (std::string why = check_flags(in); !why.empty()) return why;
    RequestSetup setup;
    if (auto it = in.find("kind"); it != in.end()) {
      if (!it->is_number_unsigned() || it->get<unsigned>() > 255) return "\"kind\" is a byte";
      setup.kind = it->get<unsigned>();
      if (setup.kind == REQ_KIND_GENERATE || setup.kind == REQ_KIND_RELEASE)
        return "kinds 3 and 4 are the generate and release ops";
    }
    if (auto it = in.find("flags"); it != in.end()) {
      if (!it->is_number_unsigned() || it->get<unsigned>() > 255) return "\"flags\" is a byte";
      setup.flags = it->get<unsigned>();
    }
    setup.user = text(in, "user");
    setup.password = text(in, "password");
    setup.new_password = text(in, "new_password");
    setup.group = text(in, "group");
    if (flag(in, "build_acee")) setup.flags |= REQF_BUILD_ACEE;
    std::string token = text(in, "passtoken");
    if (in.contains("passtoken")) {
      if (token.size() > 0xFFFF) return "the passtoken is too long";
      setup.flags |= REQF_PASSTOKEN;
      setup.data = token.data();
      setup.data_length = static_cast<unsigned>(token.size());
    }
    if (flag(in, "any")) setup.flags |= REQF_PASSTOKEN_ANY;
    if (std::string why = qvhost::check_texts(setup); !why.empty()) {
      plat_wipe(setup.password);
      plat_wipe(setup.new_password);
      return why;
    }
    const Answer a = send(context_, setup);
    plat_wipe(setup.password);
    plat_wipe(setup.new_password);
    if (in.contains("passtoken")) note_checked(context_, setup.user, token, a);
    put_codes(a.codes, out);
    if (!a.host_error.empty()) return a.host_error + "; the request is refused";
    const long acee = a.acee != nullptr ? keep_acee(a.acee) : 0;
    if (acee > 0) out["acee"] = acee;
    // The data field is still the presented token unless the module put a
    // ticket there.
    if (a.data != nullptr && a.data != token.data()) out["ticket"] = keep_ticket(a.data);
    keep_sign_on();
    return {};
  }

  std::string generate(const json& in, json& out) {
    if (std::string why = check_texts(in); !why.empty()) return why;
    RequestSetup setup;
    setup.kind = REQ_KIND_GENERATE;
    setup.user = text(in, "user");
    setup.group = text(in, "group");
    const long acee = handle(in, "acee"), ticket = handle(in, "ticket");
    if (acee < 0 || (acee > 0 && !acees_.contains(acee))) return no_such_acee(acee);
    if (ticket < 0 || (ticket > 0 && !tickets_.contains(ticket))) return "no such ticket";
    if (acee > 0) setup.acee = acees_[acee];
    if (ticket > 0) setup.data = tickets_[ticket];
    if (std::string why = qvhost::check_texts(setup); !why.empty()) return why;
    const Answer a = send(context_, setup);
    put_codes(a.codes, out);
    if (!a.host_error.empty()) return a.host_error + "; the request is refused";
    const std::string passtoken = passtoken_of(a);
    if (!passtoken.empty()) {
      note_issued(context_, setup.user, passtoken);
      out["passtoken"] = passtoken;
      // The same text twice (same second, same random bytes) is one token to
      // the client; the older copy goes back at once.
      if (auto it = tokens_.find(passtoken); it != tokens_.end()) release_text(context_, it->second);
      tokens_[passtoken] = a.data;
    } else if (a.codes.succeeded()) {
      out["ok"] = false;
      return "the module reported success but handed out no passtoken";
    }
    return {};
  }

  std::string release(const json& in, json& out) {
    if (std::string why = check_texts(in); !why.empty()) return why;
    const std::string passtoken = text(in, "passtoken");
    auto it = tokens_.find(passtoken);
    if (it == tokens_.end()) return "no such passtoken held by this process";
    const Answer a = release_text(context_, it->second);
    put_codes(a.codes, out);
    // Once handed back the text is the module's, whatever the codes say.
    tokens_.erase(it);
    if (!a.host_error.empty()) return a.host_error + "; the request is refused";
    return {};
  }

  Context& context_;
  std::map<long, void*> acees_, tickets_;
  std::unordered_map<void*, long> acee_ids_, ticket_ids_;
  long released_up_to_ = 0;
  long last_acee_ = 0, last_ticket_ = 0;
  std::map<std::string, void*> tokens_;
};

// Standard input a line at a time, read unbuffered into two fixed blocks:
// the bytes read ahead and the line being taken. Neither grows, and every
// byte a line wrote is wiped once the line is answered, so a password in a
// request leaves no copy in a stdio buffer or in memory freed by growth.
class LineReader {
 public:
  enum class Got { line, too_long, end };

  LineReader(std::size_t max, const Source& source) : max_(max), source_(source) {}
  ~LineReader() {
    wipe_line();
    plat_free(line_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The line block is not a WipedBlock: that would wipe all of it when it
  // goes, and every byte ever written to it is wiped line by line already.
  bool ready() {
    line_ = static_cast<char*>(plat_alloc(max_ + 1));
    return ahead_.allocate(chunk) && line_ != nullptr;
  }

  Got next() {
    wipe_line();
    bool any = false, over = false;
    for (;;) {
      if (start_ == end_) {
        if (at_end_) break;
        const long n = source_(ahead_.data(), chunk);
        if (n <= 0) {
          at_end_ = true;
          break;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      any = true;
      char* from = ahead_.data<char>() + start_;
      const std::size_t available = end_ - start_;
      const void* newline = std::memchr(from, '\n', available);
      const std::size_t take =
          newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) : available;
      if (!over && length_ + take <= max_) {
        std::memcpy(line_ + length_, from, take);
        length_ += take;
        filled_ = length_;
      } else {
        over = true;
      }
      const std::size_t used = newline != nullptr ? take + 1 : take;
      plat_secure_zero(from, used);
      start_ += used;
      if (newline != nullptr) break;
    }
    if (!any) return Got::end;
    if (over) {
      wipe_line();
      return Got::too_long;
    }
    if (length_ > 0 && line_[length_ - 1] == '\r') --length_;
    return Got::line;
  }

  std::string_view line() const { return {line_, length_}; }
  bool ended() const { return at_end_ && start_ == end_; }
  // Only what a line filled is wiped: the block is as large as the longest
  // line allowed, and wiping all of it for every short request would touch
  // (and so make resident) all of it each time.
  void wipe_line() {
    if (filled_ > 0) plat_secure_zero(line_, filled_);
    filled_ = 0;
    length_ = 0;
  }

 private:
  static constexpr std::size_t chunk = 64 * 1024;
  std::size_t max_;
  const Source& source_;
  WipedBlock ahead_;
  char* line_ = nullptr;
  std::size_t start_ = 0, end_ = 0, length_ = 0;
  std::size_t filled_ = 0;  // bytes of line_ written since the last wipe
  bool at_end_ = false;
};

// Parsing and answering leave parts of a request (short texts kept inside
// string objects, the parser's own buffers) in stack frames below this one;
// they are overwritten here once the answer is out.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void scrub_stack() {
  unsigned char frames[64 * 1024];
  plat_secure_zero(frames, sizeof frames);
}

}  // namespace

int serve_lines(Context& context, const Source& source, const Sink& sink) {
  LineReader reader(context.options.max_line, source);
  if (!reader.ready()) {
    std::fprintf(stderr, "qvhost: no memory for a request line of %zu bytes\n",
                 context.options.max_line);
    return EXIT_HOST;
  }
  Server server(context);
  auto put = [&](const json& answer) {
    sink(answer.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  for (;;) {
    const LineReader::Got got = reader.next();
    if (got == LineReader::Got::end) break;
    json answer;
    if (got == LineReader::Got::too_long) {
      answer = {{"ok", false},
                {"error", "the request line is longer than " +
                              std::to_string(context.options.max_line) +
                              " bytes (qvhost serve --max-line)"}};
    } else if (reader.line().find_first_not_of(" \t") != std::string_view::npos) {
      answer = server.answer(reader.line());
    }
    // The line may have carried a password: it is gone before the answer is
    // out, so a client that has its answer finds no copy left.
    reader.wipe_line();
    scrub_stack();
    if (!answer.is_null()) put(answer);
    if (reader.ended()) break;
  }
  server.finish();
  return EXIT_OK;
}

int run_serve(Context& context, std::span<const std::string> args) {
  if (!args.empty()) {
    std::fprintf(stderr, "qvhost: serve takes no arguments (see qvhost --help)\n");
    return EXIT_USAGE;
  }
  return serve_lines(
      context, [](void* buffer, std::size_t size) { return qvprompt::read_raw(stdin, buffer, size); },
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      });
}

}  // namespace qvhost::cli
