// libyaml's problem and context texts and marks, compared with PyYAML's binding of the same
// library (CSafeLoader) as an independent reader of the C structures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/yaml/event.hpp"

using namespace kelo::yaml;

namespace {

// Returns "ok" once the parser yields no more documents, or the first error's fields joined by
// tabs in the order the Python script prints them. Context marks read as 0 when there is no
// context.
std::string ours(const std::string& text) {
  Parser p(text);
  // The cap of 16 documents keeps a parser that never stops yielding from looping forever.
  for (int guard = 0; guard < 16; ++guard) {
    auto d = p.next_document();
    if (!d) return "ok";
    if (d->error) {
      const ParseError& e = *d->error;
      std::ostringstream os;
      os << e.problem << '\t' << e.problem_mark.line << '\t' << e.problem_mark.column << '\t' << e.context.value_or("")
         << '\t' << (e.context ? e.context_mark.line : 0) << '\t' << (e.context ? e.context_mark.column : 0);
      return os.str();
    }
  }
  return "too many documents";
}

}  // namespace

// All inputs go to one Python process as file arguments, and it prints exactly one line per file
// in argument order.
TEST(YamlPeer, ErrorsMatchPyYamlOnLibyaml) {
  const std::vector<std::string> texts = {
      "a: [1, 2\n",       "a: b: c\n",        "a: {b: 1\n",       "- a\nb: c\n",       "a: 'x\n",
      "a: \"x\n",         "a:\n  - b\n c: d\n", "key: [a, b]]\n",   "\t- a\n",           "a: *\n",
      "a: &x\n  &y b\n",  "x: 1\n---\n]\n",   "é: [\n",           "a: |\n b\n  c\n",    "{a: 1}: [}\n",
      "a: 1\r\nb: [\r\n", "ok: 1\n",
  };
  std::string dir = ::testing::TempDir();
  std::string script = dir + "/yaml_peer.py";
  // The script opens each file with newline='' so CR LF input reaches the loader unchanged, just
  // as the binary write below stores it.
  std::ofstream(script) << "import sys, yaml\n"
                           "for path in sys.argv[1:]:\n"
                           "    text = open(path, encoding='utf-8', newline='').read()\n"
                           "    try:\n"
                           "        list(yaml.load_all(text, Loader=yaml.CSafeLoader))\n"
                           "        print('ok')\n"
                           "    except yaml.MarkedYAMLError as e:\n"
                           "        c = e.context_mark\n"
                           "        print('\\t'.join([e.problem or '', str(e.problem_mark.line), str(e.problem_mark.column),\n"
                           "                         e.context or '', str(c.line if e.context else 0),\n"
                           "                         str(c.column if e.context else 0)]))\n";
  std::string cmd = std::string(KELO_PYTHON) + " " + script;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string path = dir + "/yaml_peer_" + std::to_string(i) + ".yml";
    // Binary mode stores each text byte for byte, keeping its CR LF pairs.
    std::ofstream(path, std::ios::binary) << texts[i];
    cmd += " " + path;
  }
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  // Output line i pairs with texts[i]; the count check that follows catches Python printing fewer
  // lines than there are inputs.
  for (; std::getline(lines, line) && i < texts.size(); ++i) EXPECT_EQ(ours(texts[i]), line) << texts[i];
  EXPECT_EQ(i, texts.size());
}
