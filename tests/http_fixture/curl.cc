/*
 * Runs the curl program as a child process for one HTTP request and gathers what it leaves behind.
 * Curl makes a private temporary directory, puts the request body there, forks, and lets the child
 * write body, headers, status code and error text to files in it. The parent waits for the child,
 * reads the files into a CurlReply and then removes the directory. Since the output goes to files
 * and not pipes, a large answer cannot block the child while the parent waits.
 */
#include "http_fixture/curl.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace dm {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a part curl never wrote is just empty
// in the reply.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string FindCurl() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "curl";
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string CurlReply::Header(const std::string& name) const {
  std::istringstream in(headers);
  const std::string want = Lower(name) + ":";
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the match, so asking for "Content" does not hit "Content-Length: 5".
    if (Lower(line.substr(0, want.size())) != want) continue;
    std::string v = line.substr(want.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }
  return "";
}

std::string CurlReply::Describe() const {
  return "status " + std::to_string(status) + " (curl exit " + std::to_string(exit_code) +
         ")\n--- headers:\n" + headers + "--- body:\n" + body + "--- curl stderr:\n" + error;
}

CurlReply Curl(const CurlRequest& request) {
  CurlReply reply;
  std::string tmpl = (fs::temp_directory_path() / "dm-curl-XXXXXX").string();
  // mkdtemp writes the real name over the X's, so tmpl holds the created path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    reply.error = "mkdtemp failed";
    return reply;
  }
  const fs::path dir = tmpl;
  std::vector<std::string> args = {FindCurl(),
                                   "--silent",
                                   "--show-error",
                                   "--max-time",
                                   std::to_string(request.max_seconds),
                                   "--output",
                                   (dir / "body").string(),
                                   "--dump-header",
                                   (dir / "headers").string(),
                                   "--write-out",
                                   "%{http_code}",
                                   "--request",
                                   request.method};
  for (const std::string& h : request.headers) {
    args.push_back("--header");
    args.push_back(h);
  }
  if (request.body) {
    std::ofstream(dir / "request", std::ios::binary) << *request.body;
    args.push_back("--data-binary");
    // The "@" makes curl read the body from the file, and --data-binary keeps its line breaks as
    // they are.
    args.push_back("@" + (dir / "request").string());
    if (request.chunked) {
      args.push_back("--header");
      args.push_back("Transfer-Encoding: chunked");
    }
  }
  args.push_back(request.url);

  // These pointers refer to the strings inside args, so args must not change from here until
  // execv.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = (dir / "stdout").string();
  const std::string err_path = (dir / "stderr").string();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  // A child ended by a signal is reported as shells do it: SIGKILL (9) gives 137.
  reply.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  reply.status = std::atoi(ReadFile(out_path).c_str());
  reply.headers = ReadFile(dir / "headers");
  reply.body = ReadFile(dir / "body");
  reply.error = ReadFile(err_path);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return reply;
}

}  // namespace dm
