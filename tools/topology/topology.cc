// topology: draws the network that discovery answers or recorded import answers describe.
//
//   topology [-o PREFIX] [-T dot,svg,png] FILE...   (FILE "-" reads standard input)
//
// Each FILE is one JSON document or JSON lines (a backend-sim records file). The graph is
// written to PREFIX.dot (default "topology") and, through Graphviz's `dot`, to PREFIX.svg
// and PREFIX.png.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "graph.h"

extern char** environ;

namespace {

constexpr size_t kMaxInputBytes = size_t{512} << 20;

bool readAll(const std::string& path, std::string& out) {
  std::istream* in = &std::cin;
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return false;
    in = &file;
  }
  std::ostringstream buf;
  buf << in->rdbuf();
  out = buf.str();
  return out.size() <= kMaxInputBytes;
}

// Runs `dot -T<format> -o <out> <in>` and waits for it.
bool runDot(const std::string& format, const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"dot", "-T" + format, "-o", out, in};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dot", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int usage() {
  std::cerr << "usage: topology [-o PREFIX] [-T dot,svg,png] FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "topology";
  std::string formats = "dot,svg,png";
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if ((a == "-o" || a == "-T") && i + 1 < argc) {
      (a == "-o" ? prefix : formats) = argv[++i];
    } else if (a == "-h" || a == "--help" || (a.size() > 1 && a[0] == '-')) {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return usage();
  topology::Graph graph;
  for (const std::string& f : files) {
    std::string text;
    if (!readAll(f, text)) {
      std::cerr << "topology: cannot read " << f << "\n";
      return 1;
    }
    if (!graph.AddText(text)) std::cerr << "topology: no JSON in " << f << "\n";
  }
  graph.Link();
  const std::string dotPath = prefix + ".dot";
  {
    std::ofstream out(dotPath);
    out << graph.Dot();
    if (!out) {
      std::cerr << "topology: cannot write " << dotPath << "\n";
      return 1;
    }
  }
  std::cout << dotPath << ": " << graph.nodes().size() << " nodes, " << graph.edges().size() << " edges\n";
  std::stringstream list(formats);
  for (std::string format; std::getline(list, format, ',');) {
    if (format == "dot" || format.empty()) continue;
    std::string out = prefix;
    out += "." + format;
    if (!runDot(format, dotPath, out)) {
      std::cerr << "topology: dot -T" << format << " failed (is graphviz installed?)\n";
      return 1;
    }
    std::cout << out << "\n";
  }
  return 0;
}
