#include "platform/child_process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <tuple>

#include "platform/win32/system_error.h"

namespace orlenta::platform {
namespace {

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

void closeIfOpen(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// Appends one argument as the C runtime's command-line parser reads it back:
// in quotes when it has blanks or quotes, with backslashes doubled only
// where they precede a quote. Without this an argument could become several.
void appendArgument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// A program named without a folder is looked up in PATH only (adding
// ".exe" when it has no extension), never in the current folder, which is
// where the system itself would look first.
SysResult<std::wstring> programPath(const std::string& program) {
  const std::wstring name = WideOf(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::wstring file = name;
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  std::wstring path(32767, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    const std::wstring candidate = folder + file;
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return std::unexpected(ENOENT);
}

// One pipe for a child's output. Ours is the read end, overlapped so that a
// read can wait beside a PipeWake; the child's is the write end, plain and
// inheritable. Anonymous pipes cannot be overlapped, hence a named one, of
// a name no one else uses (the first instance, or the next number).
SysResult<std::pair<HANDLE, HANDLE>> outputPipe() {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\orlenta-child-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    HANDLE read = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        64 * 1024, 0, nullptr);
    if (read == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;  // name taken
      return std::unexpected(ErrnoOf(error));
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (write == INVALID_HANDLE_VALUE) {
      const int e = LastErrno();
      ::CloseHandle(read);
      return std::unexpected(e);
    }
    return std::pair{read, write};
  }
  return std::unexpected(EEXIST);
}

// The child's "NAME=value" entries as the system's block: each ended by a
// NUL, the whole by another.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += WideOf(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// What one start holds until the child runs, released on every way out.
struct StartHandles {
  HANDLE Input = nullptr;
  HANDLE Out[2] = {nullptr, nullptr};  // read, write
  HANDLE Err[2] = {nullptr, nullptr};
  HANDLE Job = nullptr;
  std::vector<char> Attributes;
  bool AttributesReady = false;
  ~StartHandles() {
    if (AttributesReady) {
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Attributes.data()));
    }
    closeIfOpen(Input);
    for (HANDLE* h : {&Out[0], &Out[1], &Err[0], &Err[1], &Job}) closeIfOpen(*h);
  }
};

// A job object that ends every process in it once its last handle closes:
// ours, held by the ChildProcess, and closed by the system when this
// process ends however it ends.
HANDLE killingJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

// A FILETIME that counts a span, in its units of 100 ns.
std::chrono::microseconds durationOf(const FILETIME& t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return std::chrono::microseconds(ticks / 10);
}

int crtDescriptor(HANDLE& h) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd >= 0) h = nullptr;  // the descriptor owns it now
  return fd;
}

}  // namespace

std::string DescribeExit(const ChildExit& exit) {
  return "exit status " + std::to_string(static_cast<unsigned>(exit.Code));
}

SysResult<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const ChildSpec& child) {
  auto program = programPath(child.Program);
  if (!program) return std::unexpected(program.error());
  std::wstring line;
  appendArgument(line, WideOf(child.Program));
  for (const std::string& arg : child.Args) appendArgument(line, WideOf(arg));
  std::wstring env;
  if (child.Env) env = environmentBlock(*child.Env);

  StartHandles h;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  h.Input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                          OPEN_EXISTING, 0, nullptr);
  if (h.Input == INVALID_HANDLE_VALUE) return std::unexpected(LastErrno());
  auto out = outputPipe();
  if (!out) return std::unexpected(out.error());
  std::tie(h.Out[0], h.Out[1]) = *out;
  if (child.ShareStandardError) {
    // A copy of ours that the child may inherit; the null device when this
    // process has none.
    HANDLE ours = ::GetStdHandle(STD_ERROR_HANDLE);
    if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &h.Err[1], 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      h.Err[1] = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherited, OPEN_EXISTING, 0, nullptr);
      if (h.Err[1] == INVALID_HANDLE_VALUE) return std::unexpected(LastErrno());
    }
  } else {
    auto err = outputPipe();
    if (!err) return std::unexpected(err.error());
    std::tie(h.Err[0], h.Err[1]) = *err;
  }
  h.Job = killingJob();
  if (h.Job == nullptr) return std::unexpected(LastErrno());

  // Only these three handles reach the child, whatever else of ours
  // happens to be inheritable at this moment.
  HANDLE inherit[] = {h.Input, h.Out[1], h.Err[1]};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  h.Attributes.resize(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(h.Attributes.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(LastErrno());
  }
  h.AttributesReady = true;
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof inherit, nullptr, nullptr)) {
    return std::unexpected(LastErrno());
  }

  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = h.Input;
  start.StartupInfo.hStdOutput = h.Out[1];
  start.StartupInfo.hStdError = h.Err[1];
  start.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // Started suspended, so that it is in the job before it can start
  // anything of its own.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      CREATE_NO_WINDOW;
  if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        child.Env ? env.data() : nullptr, nullptr, &start.StartupInfo, &info)) {
    return std::unexpected(LastErrno());
  }
  if (!::AssignProcessToJobObject(h.Job, info.hProcess)) {
    const int e = LastErrno();
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return std::unexpected(e);
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  const int out_fd = crtDescriptor(h.Out[0]);
  const int err_fd = child.ShareStandardError ? -1 : crtDescriptor(h.Err[0]);
  auto process = std::unique_ptr<ChildProcess>(
      new ChildProcess(reinterpret_cast<std::intptr_t>(info.hProcess), out_fd, err_fd));
  process->job_ = reinterpret_cast<std::intptr_t>(h.Job);
  h.Job = nullptr;
  if (out_fd < 0 || (err_fd < 0 && !child.ShareStandardError)) {
    process->Kill();
    return std::unexpected(EMFILE);
  }
  return process;
}

ChildProcess::~ChildProcess() {
  if (out_ >= 0) ::_close(out_);
  if (err_ >= 0) ::_close(err_);
  HANDLE job = handleOf(job_), process = handleOf(process_);
  closeIfOpen(job);
  closeIfOpen(process);
}

// The process handle keeps its id from being reused until it is closed,
// so Kill after the end is harmless and no lock is needed.
SysResult<ChildExit> ChildProcess::Wait() {
  if (::WaitForSingleObject(handleOf(process_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(LastErrno());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(handleOf(process_), &code)) return std::unexpected(LastErrno());
  FILETIME created, ended, kernel{}, user{};
  (void)::GetProcessTimes(handleOf(process_), &created, &ended, &kernel, &user);
  std::lock_guard lock(mu_);
  collected_ = true;
  return ChildExit{static_cast<int>(code), 0, false, durationOf(kernel) + durationOf(user)};
}

void ChildProcess::Kill() { (void)::TerminateProcess(handleOf(process_), 1); }

PipeWake::PipeWake()
    : handle_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

PipeWake::~PipeWake() {
  if (handle_ != 0) ::CloseHandle(handleOf(handle_));
}

void PipeWake::Raise() {
  if (handle_ != 0) ::SetEvent(handleOf(handle_));
}

namespace {

// One overlapped read, waited for beside the wake.
SysResult<std::size_t> readOnce(HANDLE pipe, std::span<std::byte> buffer, HANDLE woken) {
  OVERLAPPED read{};
  read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read.hEvent == nullptr) return std::unexpected(LastErrno());
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
  if (!::ReadFile(pipe, buffer.data(), size, nullptr, &read) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(read.hEvent);
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(ErrnoOf(error));
  }
  HANDLE waits[] = {read.hEvent, woken};
  const DWORD which = ::WaitForMultipleObjects(woken != nullptr ? 2 : 1, waits, FALSE, INFINITE);
  const bool stopped = which == WAIT_OBJECT_0 + 1;
  if (stopped) ::CancelIoEx(pipe, &read);
  DWORD n = 0;
  const bool done = ::GetOverlappedResult(pipe, &read, &n, TRUE);
  const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(read.hEvent);
  if (stopped) return 0;
  if (done) return n;
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_OPERATION_ABORTED) {
    return 0;
  }
  return std::unexpected(ErrnoOf(error));
}

}  // namespace

SysResult<std::size_t> ReadPipe(int fd, std::span<std::byte> buffer, const PipeWake& wake) {
  HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  HANDLE woken = handleOf(wake.handle_);
  // A read of nothing is a write of nothing at the other end, not the end:
  // the end is a broken pipe.
  while (woken == nullptr || ::WaitForSingleObject(woken, 0) != WAIT_OBJECT_0) {
    auto n = readOnce(pipe, buffer, woken);
    if (!n || *n > 0 || buffer.empty()) return n;
    if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr) == FALSE) return 0;
  }
  return 0;
}

}  // namespace orlenta::platform
