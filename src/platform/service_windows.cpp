// The Windows service host: the service control manager starts the process, hands it
// Stop, Shutdown and Interrogate requests through a handler, and receives status
// reports; `sc` installs and removes the service. Compiled on Windows only.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// These two need windows.h first.
#include <shellapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <memory>

#include "platform/service_host.hpp"
#include "platform/service_runner.hpp"

namespace evenko::platform {

namespace {

std::wstring widen(const std::string& s) {
  // The conversion functions treat a length of 0 as an error, so empty text is answered here.
  if (s.empty()) return {};
  // The first call only measures, the second converts. The explicit length means no terminator is
  // counted, so the result holds exactly the text.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, hence the cast of &buf and the
  // LocalFree below. A code without a message, 0 characters, falls back to its number.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0) return "Winapi error #" + std::to_string(code);
  std::wstring text(buf, n);
  LocalFree(buf);
  // System messages end in a full stop and a line break, which would sit badly inside a longer
  // error: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

// Windows calls report failure in two ways: CreateFileW and CreateToolhelp32Snapshot return
// INVALID_HANDLE_VALUE, others null. Neither may reach CloseHandle.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::expected<std::wstring, std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(errorText(GetLastError()));
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // complete. Otherwise the buffer doubles, from 260 to 520 and so on, and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<void, std::string> chdirToExeDir() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::wstring dir = std::filesystem::path(*exe).parent_path().wstring();
  if (!SetCurrentDirectoryW(dir.c_str())) return std::unexpected(errorText(GetLastError()));
  return {};
}

std::expected<std::wstring, std::string> absolutePath(const std::wstring& path) {
  // The measuring call counts the terminator, the filling call does not: C:\a.yml gives 9 first
  // and 8 second, and the resize drops the spare character.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::unexpected(errorText(GetLastError()));
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, buf.data(), nullptr);
  if (n == 0) return std::unexpected(errorText(GetLastError()));
  buf.resize(n);
  return buf;
}

// One argument of a command line as the C runtime splits it again: quoted when it holds
// a space, a tab or a quote; backslashes doubled where they precede a quote.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument must still be quoted, as it would otherwise vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the last one escaping the quote: one backslash
    // and a quote turn into three backslashes and a quote. Before other characters they stay as
    // they are, so C:\x keeps its single one.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The outcome of a tool run: an error text (empty on success) and what the tool wrote
// to standard output and standard error, interleaved as written.
struct ToolRun {
  std::string error;
  std::string output;
  bool ok() const { return error.empty(); }
};

// Runs sc.exe by its full path in the system directory, so neither PATH nor the working directory
// decides which program starts. Blocks until it has ended.
ToolRun runSc(std::initializer_list<std::string> args) {
  wchar_t system[MAX_PATH];
  UINT len = GetSystemDirectoryW(system, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return {"exec: \"sc\": " + errorText(GetLastError()), ""};
  const std::wstring program = std::wstring(system, len) + L"\\sc.exe";
  std::wstring commandLine = quoteArg(program);
  for (const std::string& a : args) commandLine += L" " + quoteArg(widen(a));

  // TRUE makes both pipe ends inheritable, which the child needs for its output.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {errorText(GetLastError()), ""};
  Handle reader(readEnd);
  Handle writer(writeEnd);
  // Only the write end is meant for the child, so the read end is taken out of inheritance again.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // STARTF_USESTDHANDLES replaces all three standard handles, so input needs one too; reading from
  // NUL reports end of file at once.
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // The TRUE lets the child inherit the pipe and NUL handles.
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Read before writer.reset(), whose CloseHandle could replace the last error.
  const DWORD startError = GetLastError();
  writer.reset();  // the child holds the only write end now; reading ends at its exit
  if (!started) return {"exec: \"sc\": " + errorText(startError), ""};
  // CreateProcessW hands over two handles, and both have to be closed even though the thread's is
  // not used.
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  ToolRun run;
  // The output is drained before the wait: a child blocked on a full pipe would never exit.
  // ReadFile fails once the last write end is closed, which ends the loop.
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) run.output.append(buf, n);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code)) {
    run.error = errorText(GetLastError());
  } else if (code != 0) {
    run.error = "exit status " + std::to_string(code);
  }
  return run;
}

// Status reports to the service control manager; used on the service routine's thread.
class ScmReporter final : public ServiceReporter {
 public:
  explicit ScmReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }

  void startPending() override { report(SERVICE_START_PENDING, 0); }
  void running() override {
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  }
  void stopPending() override { report(SERVICE_STOP_PENDING, 0); }
  // Sends the stored status unchanged, so a query during a pending state does not advance the
  // checkpoint.
  void interrogated() override { SetServiceStatus(handle_, &status_); }
  void serving(int) override {}

  // Exit codes are plain Win32 codes, not service-specific ones.
  void stopped(int exitCode) {
    // Here the 0 or 1 from executeService becomes the code that the service manager records.
    status_.dwWin32ExitCode = static_cast<DWORD>(exitCode);
    report(SERVICE_STOPPED, 0);
  }

 private:
  void report(DWORD state, DWORD accepted) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    // The service manager takes a rising checkpoint as progress, and outside pending states it
    // must be 0. One life of the service reports 1 for start pending, 0 for running, 2 for stop
    // pending and 0 for stopped.
    status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
    status_.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    SetServiceStatus(handle_, &status_);
  }

  // In milliseconds: how long the service manager should expect to wait for the next report during
  // a pending state.
  static constexpr DWORD kPendingWaitHintMs = 30'000;
  SERVICE_STATUS_HANDLE handle_;
  SERVICE_STATUS status_ = {};
  DWORD checkPoint_ = 0;
};

// The dispatcher calls the service main routine with no room for our own arguments.
std::string serviceConfigFile;

// Runs on the dispatcher's thread; only hands requests over to the service routine.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  // The pointer is the one given to RegisterServiceCtrlHandlerExW in serviceMain.
  auto* events = static_cast<ServiceEvents*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      events->push(ServiceEvent::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      events->push(ServiceEvent::Interrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Called by the dispatcher on a thread of its own while runService stays blocked in
// StartServiceCtrlDispatcherW.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  static ServiceEvents events;  // outlives the handler, which may run until the very end
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(widen(kServiceName).c_str(), onControl, &events);
  // Without a handle no status can be reported, so there is nothing to run under.
  if (handle == nullptr) return;
  ScmReporter reporter(handle);
  int code = executeService(serviceConfigFile, {kServiceName, "windows service running"}, reporter,
                            events);
  // Must come last: once the stopped state is reported the dispatcher returns in runService and
  // the process may end. executeService has closed the application by then.
  reporter.stopped(code);
}

// The parent is the service control manager (services.exe in session 0).
std::expected<bool, std::string> startedByServiceManager() {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::unexpected(errorText(GetLastError()));
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  // Two passes are needed because the parent's entry may come before the process's own, and its id
  // is known only after the first pass.
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  // The size field must be set before Process32FirstW, which fails otherwise.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more && parent != 0;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) parentName = entry.szExeFile;
  }
  DWORD session = 0;
  // A parent that has already exited leaves the name empty, and that counts as not being a
  // service.
  if (parentName.empty() || !ProcessIdToSessionId(parent, &session)) return false;
  // Both conditions must hold, so a program named services.exe in a user's session does not match.
  return session == 0 && _wcsicmp(parentName.c_str(), L"services.exe") == 0;
}

}  // namespace

std::vector<std::string> commandLineArgs(int, char**) {
  int count = 0;
  // Takes the wide command line instead of argv, which comes in the process's ANSI code page, so
  // that the arguments end up as UTF-8. Word 0 is the program name and is skipped.
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(words[i]));
  LocalFree(words);
  return args;
}

std::expected<bool, std::string> isService() { return startedByServiceManager(); }

std::expected<int, std::string> runService(const std::string& configFile) {
  if (auto moved = chdirToExeDir(); !moved) {
    return std::unexpected("chdir to exe dir: " + moved.error());
  }
  // Has to be set before the dispatcher starts, because serviceMain reads it on another thread.
  serviceConfigFile = configFile;
  std::wstring name = widen(kServiceName);
  // The row of nulls ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has reported that it stopped, and fails when the service manager did
  // not start the process.
  if (!StartServiceCtrlDispatcherW(table)) {
    return std::unexpected("svc.Run: " + errorText(GetLastError()));
  }
  return 0;
}

void installService(const std::string& configFile) {
  auto exe = executablePath();
  if (!exe) dief("Error getting executable path: %s", exe.error().c_str());
  // Resolved now, against the installer's working directory, since the service itself moves to the
  // executable's directory.
  auto config = absolutePath(widen(configFile));
  if (!config) dief("Error resolving config path: %s", config.error().c_str());
  const std::string exeText = narrow(*exe);
  const std::string configText = narrow(*config);

  // Both paths carry quotes of their own, because they may contain spaces; quoteArg escapes these
  // so that they reach sc as part of the value.
  ToolRun created =
      runSc({"create", kServiceName, "binPath= \"" + exeText + "\" -config \"" + configText + "\"",
             "start=", "auto", std::string("DisplayName= ") + kServiceDisplayName});
  if (!created.ok()) {
    dief("Error creating service: %s\nOutput: %s", created.error.c_str(), created.output.c_str());
  }
  runSc({"description", kServiceName, kServiceDescription});  // cosmetic; outcome ignored

  std::printf("✅ Service \"%s\" installed successfully.\n", kServiceName);
  std::printf("  Binary: %s\n", exeText.c_str());
  std::printf("  Config: %s\n", configText.c_str());
  std::printf("\nTo start the service run: sc start %s\n", kServiceName);
  std::exit(0);
}

void uninstallService() {
  // sc stop only sends the request and does not wait for the service to end. Its exit code is not
  // checked, as the service may not be running.
  ToolRun stop = runSc({"stop", kServiceName});
  std::printf("Stopping service...\n%s\n", stop.output.c_str());

  // Deleting a service that is still stopping only marks it; Windows removes it once it has
  // stopped and the open handles to it are closed.
  ToolRun deleted = runSc({"delete", kServiceName});
  if (!deleted.ok()) {
    dief("Error deleting service: %s\nOutput: %s", deleted.error.c_str(), deleted.output.c_str());
  }
  std::printf("✅ Service \"%s\" uninstalled successfully.\n", kServiceName);
  std::exit(0);
}

}  // namespace evenko::platform

#endif
