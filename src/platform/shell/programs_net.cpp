// Downloads and copies between hosts: the files a download writes (named or taken from its URL)
// and the trees a copy to another host reads.
#include "platform/shell/programs.hpp"

#include <algorithm>

namespace kelo::shell {

namespace {

// The name a download takes from its URL: the last path component, without query or fragment.
std::string url_name(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == npos ? url : url.substr(scheme + 3);
  const std::size_t cut = rest.find_first_of("?#");
  if (cut != npos) rest = rest.substr(0, cut);
  const std::size_t slash = rest.find('/');
  if (slash == npos) return "index.html";
  rest = rest.substr(slash);
  const std::size_t last = rest.rfind('/');
  std::string_view name = rest.substr(last + 1);
  return name.empty() ? "index.html" : std::string(name);
}

// Whether an rsync or scp operand names another host (HOST:PATH, rsync://…).
bool remote_operand(std::string_view v) {
  const std::size_t colon = v.find(':');
  return colon != npos && v.find('/') > colon;
}

}  // namespace

void curl_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  Collector c{w, out};
  const OptionsRead p = read_options(w, 1, self.options, Reading::Paths);
  if (p.unknown) c.unknown();
  std::string dir;
  for (const auto& v : p.values("output-dir")) dir = v;
  auto place = [&](const std::string& f) { return dir.empty() || f.starts_with("/") ? f : join_path(dir, f); };
  for (const auto& v : values_of(p, {"o", "output"})) {
    if (v != "-") c.add_value(place(v));
  }
  for (const auto& v :
       values_of(p, {"D", "dump-header", "c", "cookie-jar", "trace", "trace-ascii", "stderr", "libcurl"})) {
    if (v != "-") c.add_value(v);
  }
  if (any_given(p, {"J", "remote-header-name"})) {
    c.unknown();
  } else if (any_given(p, {"O", "remote-name", "remote-name-all"})) {
    std::vector<std::string> urls = p.values("url");
    for (std::size_t k : p.operands) {
      if (c.known(k)) urls.push_back(w[k].value);
    }
    if (urls.empty()) c.unknown();
    for (const auto& u : urls) c.add_value(place(url_name(u)));
  }
}

void wget_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  Collector c{w, out};
  const OptionsRead p = read_options(w, 1, self.options, Reading::Paths);
  if (p.unknown) c.unknown();
  std::string dir = ".";
  for (const auto& v : values_of(p, {"P", "directory-prefix"})) dir = v;
  for (const auto& v : values_of(p, {"o", "output-file", "a", "append-output"})) c.add_value(v);
  const std::vector<std::string> documents = values_of(p, {"O", "output-document"});
  if (!documents.empty()) {
    for (const auto& v : documents) {
      if (v != "-") c.add_value(v);
    }
  } else if (any_given(p, {"r", "recursive", "m", "mirror"})) {
    c.add_value(dir, true);
  } else {
    for (std::size_t k : p.operands) {
      if (c.known(k)) c.add_value(dir == "." ? url_name(w[k].value) : join_path(dir, url_name(w[k].value)));
    }
  }
}

void rsync_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  Collector c{w, out};
  const OptionsRead p = read_options(w, 1, self.options, Reading::Paths);
  if (p.unknown) c.unknown();
  if (p.operands.size() < 2) return;
  const std::size_t dest = p.operands.back();
  c.link = true;  // -a and -l copy links as links
  if (!remote_operand(w[dest].value)) c.add_word(dest, true);
}

namespace {

// An ssh option (-o KEYWORD=VALUE, or KEYWORD VALUE): the commands it runs locally through the
// user's shell (ProxyCommand, LocalCommand), or a command or library it runs its own way.
void ssh_option(Walk& walk, const OptionsRead::Option& opt) {
  if (opt.name != "o" || !opt.value) return;
  const std::string& v = *opt.value;
  const std::size_t cut = v.find_first_of("= \t");
  std::string key = v.substr(0, cut);
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::size_t start = cut == npos ? v.size() : v.find_first_not_of("= \t", cut);
  if (start == npos) start = v.size();
  if (one_of(key, {"proxycommand", "localcommand"})) {
    const std::size_t word = opt.value_attached ? opt.word : opt.word + 1;
    const std::string& text = walk.w[word].value;
    walk.attached_code(word, std::string_view(text).substr(0, text.size() - v.size() + start), true, true);
  } else if (one_of(key, {"knownhostscommand", "pkcs11provider", "securitykeyprovider", "include"})) {
    walk.out.unreadable = true;
  }
}

}  // namespace

bool runs_ssh(Walk& walk, const CatalogEntry& self) {
  // Options come before the host and again after it (ssh), up to the command it runs there.
  const OptionsRead first = read_options(walk.w, walk.k + 1, self.options);
  for (const auto& opt : first.options) ssh_option(walk, opt);
  if (walk.name() != "ssh" || first.end + 1 >= walk.w.size()) return false;
  const OptionsRead again = read_options(walk.w, first.end + 1, self.options);
  for (const auto& opt : again.options) ssh_option(walk, opt);
  apply_code_roles(walk, again, self.option_roles);
  return false;
}

void remote_copy_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out) {
  // rsync and scp read the trees of their sources here (those on other hosts are not ours).
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  const OptionsRead p = read_options(own, 1, self.options, Reading::Paths);
  if (p.unknown) out.unknown = true;
  for (std::size_t i = 0; i + 1 < p.operands.size(); ++i) {
    if (!remote_operand(w[p.operands[i]].value)) read_tree_word(out, p.operands[i]);
  }
}

}  // namespace kelo::shell
