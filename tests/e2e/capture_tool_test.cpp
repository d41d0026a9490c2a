// The capture tool as a person meets it: the built program run as a process in a folder of its
// own, judged by its exit status, what it says, the files it leaves and the settings file it
// saves. A row may stop the tool with a signal at a chosen frame: the tool holds after that
// frame's progress line (KVZCAM_CAPTURE_HOLD_AFTER_FRAME) until the signal the test sends on
// reading that line, so the frame count is exact whatever the machine's speed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "camera_rig.h"
#include "simcam/camera_profile.h"

namespace kvz::e2e {
namespace {

namespace fs = std::filesystem;

#ifdef KVZ_CAPTURE_TOOL
constexpr char kTool[] = KVZ_CAPTURE_TOOL;
#else
constexpr char kTool[] = "";
#endif

struct ToolRun {
  int exitStatus = -1;  // 128 + the signal when a signal ended it
  long maxResidentKb = 0;
  std::string out, err;
  std::string Said() const { return out + err; }
};

// Where the tool's standard output goes.
enum class Output {
  kRead,        // a pipe the test reads
  kReaderGone,  // a pipe whose reader has quit, as `| head` or a closed pager leaves it
  kFullDisk,    // /dev/full
  kClosed,      // closed at start (`>&-`)
  kErrorClosed,  // read, but standard error closed at start (`2>&-`)
};

struct RunOptions {
  int stopAtFrame = 0;  // send `stopSignal` once the tool holds after this frame
  int stopSignal = SIGINT;
  rlim_t fileSizeLimit = RLIM_INFINITY;  // bytes; a write past it fails as on a full disk
  Output output = Output::kRead;
  int ignoredAtStart = 0;  // a signal the tool starts with ignored, as a shell starts a background job
  int thenSignal = 0;      // sent right after `stopSignal`
  int alongsideStop = 0;   // sent to the run alongside once it waits, before this one is stopped
  int alongsideStatus = 0;  // the run alongside's exit status when not stopped
  std::function<void(const std::filesystem::path&)> whileHeld = nullptr;  // done at the stop frame, before the stop
  const char* stopWhenSaid = nullptr;  // send `stopSignal` once the tool has said this
  bool realClock = false;  // a wait the virtual clock would end before any signal arrives
};

// What a second run in the same folder says while it waits for the first to let go of the
// settings file.
constexpr char kWaitsForTheOtherRun[] = "in use by another run";

void Drain(int fd, std::string* into, bool* open) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  if (n > 0) into->append(buffer, static_cast<size_t>(n));
  else if (n == 0 || errno != EINTR) *open = false;
}

// A run of the tool as a process in a folder, its standard output and error read as they come.
struct ToolProcess {
  pid_t pid = -1;
  int out = -1, err = -1;  // -1 once closed
  ToolRun run;
};

ToolProcess StartTool(const std::vector<std::string>& args, const fs::path& dir, const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KVZCAM_", 7) != 0) env.emplace_back(*e);
  if (!options.realClock) env.push_back("KVZCAM_CAPTURE_VIRTUAL_CLOCK=1");
  if (options.stopAtFrame) env.push_back("KVZCAM_CAPTURE_HOLD_AFTER_FRAME=" + std::to_string(options.stopAtFrame));
  std::vector<char*> argv{const_cast<char*>(kTool)}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string where = dir.string();

  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (options.output == Output::kReaderGone) {  // before the fork, so that no write ever finds a reader
    close(out[0]);
    out[0] = -1;
  }
  const int full = options.output == Output::kFullDisk ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    dup2(full >= 0 ? full : out[1], 1);
    dup2(err[1], 2);
    if (options.output == Output::kClosed || options.output == Output::kErrorClosed)
      close(options.output == Output::kClosed ? 1 : 2);
    if (chdir(where.c_str()) != 0) _exit(120);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGINT, SIG_DFL);  // as a shell starts a job in the foreground, whatever this test inherited
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (options.ignoredAtStart) signal(options.ignoredAtStart, SIG_IGN);
    const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    execve(kTool, argv.data(), envp.data());
    _exit(121);
  }
  if (full >= 0) close(full);
  close(out[1]);
  close(err[1]);
  ToolProcess tool;
  tool.pid = pid;
  tool.out = out[0];
  tool.err = err[0];
  if (options.output == Output::kFullDisk) {
    close(tool.out);
    tool.out = -1;
  }
  return tool;
}

// Reads what the tools say until `enough` holds or they have closed their output. Not a
// synchronisation: a tool that hangs is ended after a minute and fails the row.
void ReadUntil(const std::vector<ToolProcess*>& tools, const std::function<bool()>& enough) {
  for (;;) {
    if (enough && enough()) return;
    std::vector<pollfd> fds;
    std::vector<std::pair<int*, std::string*>> into;
    for (ToolProcess* t : tools) {
      for (auto [fd, text] : {std::pair{&t->out, &t->run.out}, std::pair{&t->err, &t->run.err}}) {
        if (*fd < 0) continue;
        fds.push_back({*fd, POLLIN, 0});
        into.emplace_back(fd, text);
      }
    }
    if (fds.empty()) return;
    const int ready = poll(fds.data(), fds.size(), 60'000);
    if (ready == 0) {
      ADD_FAILURE() << "the tool hung";
      for (ToolProcess* t : tools) kill(t->pid, SIGKILL);
      return;
    }
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      bool open = true;
      Drain(*into[i].first, into[i].second, &open);
      if (!open) {
        close(*into[i].first);
        *into[i].first = -1;
      }
    }
  }
}

void WaitForExit(ToolProcess* tool) {
  for (int* fd : {&tool->out, &tool->err})
    if (*fd >= 0) close(*fd);
  int status = 0;
  rusage usage{};
  wait4(tool->pid, &status, 0, &usage);
  tool->run.maxResidentKb = usage.ru_maxrss;
  tool->run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tests' switches are in force in every run: one that measured a rate says it ran on virtual
// time, one that held says so. Those lines are taken out, so that the rows judge the rest.
void TakeTestSwitchLines(ToolRun* run, int heldAt, bool realClock = false) {
  const std::string clock = "kvzcam-capture: test switch KVZCAM_CAPTURE_VIRTUAL_CLOCK=1 in force: the run is on "
                            "virtual time, so its times and rates are not the camera's (unset it for a real run)\n";
  const std::string hold = "kvzcam-capture: test switch KVZCAM_CAPTURE_HOLD_AFTER_FRAME=" + std::to_string(heldAt) +
                           " in force: a stream holds after frame " + std::to_string(heldAt) + " until a stop signal";
  const bool measured = run->Said().find("Summary:") != std::string::npos;
  EXPECT_TRUE(!measured || realClock || run->err.find(clock) != std::string::npos) << "virtual time unsaid in\n"
                                                                                   << run->err;
  EXPECT_TRUE(!heldAt || run->err.find(hold) != std::string::npos) << "the hold unsaid in\n" << run->err;
  for (const std::string& line : {clock, hold})
    if (const size_t at = run->err.find(line); at != std::string::npos)
      run->err.erase(at, run->err.find('\n', at) + 1 - at);
}

// The tool run once; with `alongside`, a second run in the same folder is started once the first
// holds at its stop frame (at once without one), and the stop is sent when the second waits for
// the first or has ended.
ToolRun RunCaptureTool(const std::vector<std::string>& args, const fs::path& dir, const RunOptions& options = {},
                       const std::vector<std::string>& alongside = {}, ToolRun* alongsideRun = nullptr) {
  ToolProcess tool = StartTool(args, dir, options);
  const std::string holdLine = "frame " + std::to_string(options.stopAtFrame) + "/";
  if (options.stopAtFrame) ReadUntil({&tool}, [&] { return tool.run.err.find(holdLine) != std::string::npos; });
  ToolProcess other;
  if (!alongside.empty()) {
    other = StartTool(alongside, dir, {});
    if (options.stopAtFrame)
      ReadUntil({&other}, [&] { return other.run.err.find(kWaitsForTheOtherRun) != std::string::npos; });
    if (options.alongsideStop) {
      kill(other.pid, options.alongsideStop);
      ReadUntil({&other}, nullptr);
    }
  }
  if (options.stopWhenSaid) {
    ReadUntil({&tool}, [&] { return tool.run.Said().find(options.stopWhenSaid) != std::string::npos; });
    kill(tool.pid, options.stopSignal);
  }
  if (options.stopAtFrame) {
    if (options.whileHeld) options.whileHeld(dir);
    kill(tool.pid, options.stopSignal);
    if (options.thenSignal) kill(tool.pid, options.thenSignal);
  }
  std::vector<ToolProcess*> all{&tool};
  if (!alongside.empty()) all.push_back(&other);
  ReadUntil(all, nullptr);
  WaitForExit(&tool);
  // Standard error closed at start: nothing can say the switches.
  if (options.output != Output::kErrorClosed) TakeTestSwitchLines(&tool.run, options.stopAtFrame, options.realClock);
  if (!alongside.empty()) {
    WaitForExit(&other);
    TakeTestSwitchLines(&other.run, 0);
    if (alongsideRun) *alongsideRun = other.run;
  }
  return tool.run;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under dir, and every empty folder ("out/"), relative, sorted.
std::vector<std::string> FilesUnder(const fs::path& dir) {
  std::vector<std::string> files = {};
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
    else if (e.is_directory() && fs::is_empty(e.path())) files.push_back(fs::relative(e.path(), dir).string() + "/");
  std::sort(files.begin(), files.end());
  return files;
}

// A PNG file that ends with its IEND chunk: written whole.
bool WholePng(const fs::path& file) {
  const std::string bytes = ReadText(file);
  static const char kIend[] = "IEND\xAE\x42\x60\x82";
  return bytes.size() > 16 && bytes.compare(0, 4, "\x89PNG") == 0 &&
         bytes.compare(bytes.size() - 8, 8, kIend, 8) == 0;
}

struct ToolCase {
  const char* name;
  std::vector<std::string> args;  // "{dumps}" stands for the simulated camera's dump folder
  int exitStatus;
  std::vector<std::string> said = {};     // each somewhere in stdout or stderr
  std::vector<std::string> notSaid = {};  // none of these
  std::vector<std::string> files = {};    // exactly the files left in the run's folder (empty: not checked)
  std::vector<std::string> settings = {};  // each somewhere in the saved settings file (kvzcam-registry.txt)
  RunOptions options = {};
  std::function<void(const fs::path&)> setup = nullptr;  // prepares the run's folder
  std::vector<std::string> wholePngs = {};  // files that must be complete PNGs
  std::vector<std::vector<std::string>> earlierRuns = {};  // in the same folder first, each exit status 0
  std::vector<std::string> notInSettings = {};  // none of these in the saved settings file
  std::vector<std::string> alongside = {};  // a second run at the same time (see RunCaptureTool), exit status 0
                                            // unless stopped
  std::function<void(const fs::path&)> check = nullptr;  // looks at the run's folder afterwards
  long residentGrowthKb = 0;  // when set, the run's peak resident memory exceeds the last earlier run's by less
};

// A sanitizer's quarantine keeps freed blocks resident: peak memory is judged only without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// The isochronous camera with a YUY2 1920 x 1080 frame besides its own (MJPEG has that size too), as
// a binary descriptor dump; with `height` another YUY2 frame of 1920 columns.
void WriteTallYuy2Camera(const fs::path& dir, int height = 1080) {
  const simcam::VendorGuids guids = capture::DriverUnitGuids();
  simcam::CameraDescription d = simcam::HighSpeedIsochDescription(guids);
  for (auto& format : d.formats)
    if (format.kind == simcam::FormatKind::kYuy2) format.frames.push_back({1920, static_cast<uint16_t>(height), {2000000}});
  const simcam::CameraProfile profile = simcam::ProfileFromDescription(d, &guids);
  std::ofstream out(dir / "tall.bin", std::ios::binary);
  out.write(reinterpret_cast<const char*>(profile.deviceDescriptor.data()), profile.deviceDescriptor.size());
  out.write(reinterpret_cast<const char*>(profile.configurationDescriptor.data()), profile.configurationDescriptor.size());
}

// A JPEG file of markers only: start of image, a start-of-frame (`sof`) of that size, `comments`
// comment segments of 64 KiB, end of image; `copies` files numbered from 0 when `file` holds "%d".
std::function<void(const fs::path&)> WriteJpeg(const std::string& file, uint8_t sof, int width, int height,
                                               int comments = 0, int copies = 1) {
  return [=](const fs::path& d) {
    const char start[] = {'\xFF', '\xD8', '\xFF', static_cast<char>(sof), 0, 11, 8, static_cast<char>(height >> 8),
                          static_cast<char>(height), static_cast<char>(width >> 8), static_cast<char>(width), 1, 1,
                          0x11, 0};
    std::string bytes(start, sizeof(start));
    for (int i = 0; i < comments; ++i) bytes += "\xFF\xFE\xFF\xFF" + std::string(0xFFFD, 'c');
    bytes += "\xFF\xD9";
    for (int i = 0; i < copies; ++i) {
      char name[256];
      std::snprintf(name, sizeof(name), file.c_str(), i);
      fs::create_directories((d / name).parent_path());
      std::ofstream(d / name, std::ios::binary) << bytes;
    }
  };
}

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string arg) {
  const std::string key = "{dumps}";
  const size_t at = arg.find(key);
  if (at != std::string::npos) arg.replace(at, key.size(), KVZ_SIMCAM_DUMPS);
  return arg;
}

const ToolCase kCases[] = {
    {"Usage", {"--help"}, 0, {"usage: kvzcam-capture", "--stream-count N"}},
    {"UnknownOption", {"--frobnicate"}, 2, {"unknown option --frobnicate (--help lists the options)"}},
    // Numbers are read whole and checked: no wrap, no trailing garbage, within their range.
    {"NoArgumentsPrintUsage", {}, 2, {"usage: kvzcam-capture"}},
    {"StreamCountPastWhatIsCounted", {"--stream-count", "4294967296"}, 2,
     {"--stream-count: 4294967296 is out of range (1..4294967295)"}, {"Streaming"}},
    {"StreamCountZero", {"--stream-count=0"}, 2, {"--stream-count: 0 is out of range (1..4294967295)"}},
    {"StreamCountGarbage", {"--stream-count", "3x"}, 2, {"--stream-count wants a whole number, not '3x'"}},
    {"OptionEqualsValueAndSpacesInLists",
     {"--set-ctrl= brightness = 64 , contrast=7", "--get-ctrl=brightness, contrast"}, 0,
     {"brightness: 64\ncontrast: 7\n"}},
    {"ControlPastItsRange", {"--set-ctrl", "brightness=65", "--get-ctrl", "brightness"}, 2,
     {"brightness: 65 is out of range (-64..64)"}, {"brightness: 65\n"}},
    {"ControlAtTheEndOfItsRange", {"--set-ctrl", "brightness=-64", "--get-ctrl", "brightness"}, 0, {"brightness: -64"}},
    {"ControlBelowItsRange", {"--set-ctrl", "contrast=-1", "--get-ctrl", "contrast"}, 2,
     {"contrast: -1 is out of range (0..100)"}, {"contrast: -1\n"}},
    {"ControlPast32Bits", {"--set-ctrl", "contrast=4294967346", "--get-ctrl", "contrast"}, 2,
     {"contrast: 4294967346 is out of range (0..100)"}, {"contrast: 50"}},
    {"ControlValueGarbage", {"--set-ctrl", "brightness=5x"}, 2, {"--set-ctrl brightness wants a whole number, not '5x'"}},
    {"FrameRateNotFinite", {"--set-parm", "1e999", "--stream-count", "1"}, 2, {"--set-parm wants a frame rate, not '1e999'"}},
    {"FlagWithValue", {"--list-ctrls=3"}, 2, {"--list-ctrls takes no value"}},
    {"StreamsFramesToFiles", {"--stream-count", "3", "--stream-to", "out"}, 0,
     {"Summary: 3 frames", "Frames written to out"}, {},
     {"kvzcam-registry.txt", "out/frame-0000.png", "out/frame-0001.png", "out/frame-0002.png"}, {}, {}, nullptr,
     {"out/frame-0002.png"}},
    // A signal stops the stream after the frame in hand: every file whole, the pin and filter
    // closed in order, the summary, the settings saved, the shell's status for the signal.
    {"CtrlCStopsAtTheFrame", {"--set-ctrl", "brightness=10", "--stream-count", "100", "--stream-to", "out"}, 130,
     {"Summary: stopped after 3 frames", "Frames written to out"}, {"leaves resources"},
     {"kvzcam-registry.txt", "out/frame-0000.png", "out/frame-0001.png", "out/frame-0002.png"},
     {"\"Brightness\"=dword:0000000a"}, {3, SIGINT}, nullptr, {"out/frame-0000.png", "out/frame-0002.png"}},
    {"SigtermStopsAtTheFrame", {"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "50", "--stream-to", "out"},
     143, {"Summary: stopped after 1 frames"}, {},
     {"kvzcam-registry.txt", "out/frame-0000.jpg"}, {"\"Brightness\"="}, {1, SIGTERM}},
    // Files and folders of the command line: one line with the reason each, status 2, nothing run.
    {"CameraMissing", {"--camera", "nothere.txt"}, 2, {"camera 'nothere.txt': no such profile or file"}},
    {"CameraIsAFolder", {"--camera", "."}, 2, {".: is a folder, not a descriptor dump"}, {"terminate"}},
    {"CameraNotADump", {"--camera", "notes.txt"}, 2, {"notes.txt: not a descriptor dump"}, {}, {}, {}, {},
     [](const fs::path& d) { std::ofstream(d / "notes.txt") << "hello\n"; }},
    {"CameraDumpWithoutBytes", {"--camera", "empty.txt"}, 2, {"empty.txt: not a descriptor dump"}, {}, {}, {}, {},
     [](const fs::path& d) { std::ofstream(d / "empty.txt") << "# nothing captured\n"; }},
    {"CameraDumpTruncated", {"--camera", "cut.bin"}, 2,
     {"cut.bin: the descriptors are truncated or describe no USB video camera"}, {}, {}, {}, {},
     [](const fs::path& d) {  // a device descriptor and the first bytes of a configuration
       const char bytes[] = "\x12\x01\x00\x02\xEF\x02\x01\x40\x6D\x04\x94\x08\x10\x00\x00\x00\x00\x01"
                            "\x09\x02\xFF\x01\x02\x01\x00\x80\xFA";
       std::ofstream(d / "cut.bin", std::ios::binary).write(bytes, sizeof(bytes) - 1);
     }},
    {"RegistryIsAFolder", {"--registry", ".", "--stream-count", "1"}, 2, {".: is a folder, not a settings file"},
     {"Streaming"}},
    {"RegistryMalformed", {"--stream-count", "1"}, 2, {"kvzcam-registry.txt: line 1:"}, {"Streaming"},
     {"kvzcam-registry.txt"}, {"garbage"}, {},
     [](const fs::path& d) { std::ofstream(d / "kvzcam-registry.txt") << "garbage\n"; }},
    {"RegistryOnAFullDisk", {"--registry", "/dev/full", "--stream-count", "1"}, 2,
     {"--registry /dev/full: not a regular file, not a settings file"}, {"Streaming"}},
    // Nothing holds the tool before boot, and every name is checked: no pipe for settings (only
    // the null device, which keeps nothing), no empty name, no "-".
    {"RegistryIsAPipe", {"--registry", "pipe", "--stream-count", "1"}, 2, {"--registry pipe: a pipe, not a settings file"},
     {"Streaming"}, {}, {}, {}, [](const fs::path& d) { mkfifo((d / "pipe").c_str(), 0666); }},
    {"RegistryNullKeepsNothing", {"--registry", "/dev/null", "--set-ctrl", "brightness=10"}, 0, {}, {"kvzcam-capture:"},
     {}, {}, {}, nullptr, {}, {}, {}, {}, [](const fs::path& d) { EXPECT_TRUE(FilesUnder(d).empty()); }},
    {"StreamToEmpty", {"--stream-to", "", "--stream-count", "1"}, 2,
     {"--stream-to wants a file or folder name, not an empty one"}, {"Streaming"}},
    {"MjpegFromEmpty", {"--mjpeg-from=", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"}, 2,
     {"--mjpeg-from wants a file or folder name, not an empty one"}, {"Streaming"}},
    {"RegistryEmpty", {"--registry", "", "--get-ctrl", "brightness"}, 2,
     {"--registry wants a file or folder name, not an empty one"}, {"brightness:"}},
    {"CameraEmpty", {"--camera", "", "--get-ctrl", "brightness"}, 2,
     {"--camera wants a file or folder name, not an empty one"}, {"brightness:"}},
    {"StreamToStandardOutput", {"--stream-to", "-", "--stream-count", "1"}, 2,
     {"--stream-to -: the tool reads and writes files here, not standard input or output"}, {"Streaming"}, {}, {}, {},
     nullptr, {}, {}, {}, {}, [](const fs::path& d) { EXPECT_TRUE(FilesUnder(d).empty()); }},
    {"RegistryStandardInput", {"--registry", "-", "--get-ctrl", "brightness"}, 2,
     {"--registry -: the tool reads and writes files here"}, {"brightness:"}},
    {"SetCtrlEmpty", {"--set-ctrl", "", "--get-ctrl", "brightness"}, 2, {"--set-ctrl wants NAME=VALUE[,...], not ''"},
     {"brightness:"}},
    {"SetCtrlOnlyAComma", {"--set-ctrl", " , "}, 2, {"--set-ctrl wants NAME=VALUE[,...], not ' , '"}},
    {"GetCtrlEmpty", {"--get-ctrl="}, 2, {"--get-ctrl wants NAME[,NAME], not ''"}},
    {"FormatEmpty", {"--set-fmt-video", "", "--stream-count", "1"}, 2,
     {"--set-fmt-video wants width=W,height=H,pixelformat=F, not ''"}, {"Streaming"}},
    {"MjpegFolderWithABadImage", {"--mjpeg-from", "jpegs", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"},
     2, {"jpegs/b.jpg: a truncated JPEG image (no end-of-image marker)"}, {"Streaming", "no frame within"}, {}, {}, {},
     [](const fs::path& d) {
       fs::create_directories(d / "jpegs");
       std::ofstream(d / "jpegs/a.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xC0\x00\x11\xFF\xD9", 8);
       std::ofstream(d / "jpegs/b.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);
     }},
    {"MjpegFolderMissing", {"--mjpeg-from", "nothere", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"}, 2,
     {"nothere: no such folder"}},
    // What the camera cannot replay is refused before boot: the stream would deliver nothing.
    {"MjpegProgressive", {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"}, 2,
     {"p/a.jpg: a progressive JPEG image, which the driver drops"}, {"Streaming"}, {}, {}, {}, WriteJpeg("p/a.jpg", 0xC2, 640, 480)},
    {"MjpegOfAnotherSize", {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"}, 2,
     {"p/a.jpg: a 320x240 JPEG image, which the driver drops from a 640x480 MJPG stream"}, {"Streaming"}, {}, {}, {},
     WriteJpeg("p/a.jpg", 0xC0, 320, 240)},
    {"MjpegLossless", {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"}, 2,
     {"p/a.jpg: a lossless or arithmetic-coded JPEG image, which the driver drops"}, {"Streaming"}, {}, {}, {},
     WriteJpeg("p/a.jpg", 0xC3, 640, 480)},
    {"MjpegExtendedSequential", {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "1"}, 2,
     {"p/a.jpg: an extended-sequential JPEG image, which the driver drops"}, {"Streaming"}, {}, {}, {},
     WriteJpeg("p/a.jpg", 0xC1, 640, 480)},
    // A replayed frame the driver drops is a dropped frame, also before any frame arrives (a flip
    // has the driver decode each frame, and these images hold no picture).
    {"MjpegFramesTheDriverDrops",
     {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--set-ctrl", "horizontal_flip=1", "--stream-count", "1"},
     1,
     {"no frame within 5 s: the driver dropped the ", " frames the camera sent (the --mjpeg-from images)"},
     {"frames, 0 dropped"}, {}, {}, {}, WriteJpeg("p/a.jpg", 0xC0, 640, 480)},
    // Ctrl-C while no frame comes stops at once, not after the 5 s wait (on the real clock: the
    // virtual one would end the wait before the signal arrives).
    {"CtrlCWhileNoFrameComes",
     {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--set-ctrl", "horizontal_flip=1", "--stream-count", "1"},
     130,
     {"Summary: stopped after 0 frames"}, {"no frame within"}, {}, {},
     {0, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, 0, 0, nullptr, "Streaming MJPG", true},
     WriteJpeg("p/a.jpg", 0xC0, 640, 480)},
    {"MjpegForAYuy2Stream", {"--mjpeg-from", "p", "--stream-count", "1"}, 2,
     {"--mjpeg-from feeds only an MJPG stream (add --set-fmt-video pixelformat=MJPG)"}, {}, {}, {}, {},
     WriteJpeg("p/a.jpg", 0xC0, 640, 480)},
    {"FaceSceneWithoutAStream", {"--face-scene", "--list-ctrls"}, 2, {"--face-scene applies only to a stream"},
     {"brightness"}},
    {"ReplaysRecordedFrames",
     {"--mjpeg-from", "rec", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "2", "--stream-to", "out"}, 0,
     {"Summary: 2 frames, 0 dropped"}, {}, {}, {}, {}, nullptr, {},
     {{"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "2", "--stream-to", "rec"}}},
    // The folder's first image is the first delivered, though the driver drops the first frame after RUN.
    {"ReplayBeginsWithTheFirstImage",
     {"--mjpeg-from", "rec", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "4", "--stream-to", "out"}, 0,
     {"Summary: 4 frames, 0 dropped"}, {}, {}, {}, {}, nullptr, {},
     {{"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "4", "--stream-to", "rec"}}, {}, {},
     [](const fs::path& d) {
       EXPECT_FALSE(ReadText(d / "rec/frame-0000.jpg") == ReadText(d / "rec/frame-0001.jpg")) << "the recording repeats";
       for (const char* f : {"frame-0000.jpg", "frame-0001.jpg", "frame-0002.jpg", "frame-0003.jpg"})
         EXPECT_TRUE(ReadText(d / "rec" / f) == ReadText(d / "out" / f)) << "out/" << f << " is not rec/" << f;
     }},
    // Images lost before the first delivered frame are dropped frames (markers only: with a flip the
    // driver decodes each frame and drops them).
    {"ReplayCountsImagesLostBeforeTheFirstFrame",
     {"--mjpeg-from", "p", "--set-fmt-video", "pixelformat=MJPG", "--set-ctrl", "horizontal_flip=1", "--stream-count", "2"},
     0, {"Summary: 2 frames, 2 dropped"}, {}, {}, {}, {}, WriteJpeg("p/a%d.jpg", 0xC0, 640, 480, 0, 2), {},
     {{"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "2", "--stream-to", "p"}}},
    // A replay whose images go after the checks (while it waits for the settings file) says so; a
    // still that does not come takes no frames and is the run's last word.
    {"ReplayFolderRemovedMidRun", {"--stream-count", "100"}, 130,
     {"Summary: stopped after 1 frames", "no frame within 5 s: the driver dropped the ",
      " frames the camera sent (the --mjpeg-from images can no longer be read: rec: No such file or directory)"},
     {}, {}, {}, {1, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, 0, 1, [](const fs::path& d) { fs::remove_all(d / "rec"); }},
     nullptr, {}, {{"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "2", "--stream-to", "rec"}}, {},
     {"--mjpeg-from", "rec", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "3"}},
    {"StillThatDidNotCome", {"--stream-count", "100"}, 130,
     {"Summary: stopped after 1 frames", "Summary: 1 frames, ", "kvzcam-capture: no still image: none arrived "
      "within 5 s\n"},
     {"time given to the still image", "Still image:"}, {}, {},
     {1, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, 0, 1, [](const fs::path& d) {
        fs::remove(d / "rec/frame-0001.jpg");
        fs::remove(d / "rec/frame-0002.jpg");
      }},
     nullptr, {}, {{"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "3", "--stream-to", "rec"}}, {},
     {"--mjpeg-from", "rec", "--set-fmt-video", "pixelformat=MJPG", "--still", "--stream-count", "1"}},
    // Each image is read when the camera sends it: 200 images of 256 KiB take no more memory than one.
    {"ReplayReadsEachImageWhenSent",
     {"--mjpeg-from", "many", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "2"}, 0,
     {"Summary: 2 frames, 0 dropped"}, {}, {}, {}, {},
     [](const fs::path& d) {
       WriteJpeg("one/a.jpg", 0xC0, 640, 480, 4)(d);
       WriteJpeg("many/%03d.jpg", 0xC0, 640, 480, 4, 200)(d);
     },
     {}, {{"--mjpeg-from", "one", "--set-fmt-video", "pixelformat=MJPG", "--stream-count", "2"}}, {}, {}, nullptr,
     20000},
    // What the user recorded is never overwritten, nor mixed with a new run's frames.
    {"StreamToTheRecordedFolder",
     {"--mjpeg-from", "./rec/", "--set-fmt-video", "pixelformat=MJPG", "--set-ctrl", "horizontal_flip=1",
      "--stream-count", "1", "--stream-to", "rec"},
     2, {"rec: is the --mjpeg-from folder"}, {"Streaming"}, {"rec/take.jpg"}, {}, {},
     WriteJpeg("rec/take.jpg", 0xC0, 640, 480)},
    {"StreamToAFolderThatCannotBeMade", {"--stream-count", "1", "--stream-to", "/proc/kvzcam-frames/a"}, 2,
     {"/proc/kvzcam-frames/a: cannot be made ("}, {"Streaming"}},
    {"StreamToAFolderBesideAFile", {"--stream-count", "1", "--stream-to", "taken/a"}, 2, {"taken/a: cannot be made (Not a directory)"},
     {"Streaming"}, {"taken"}, {}, {}, [](const fs::path& d) { std::ofstream(d / "taken") << "x"; }},
    {"StreamToAStillMissingFolder", {"--stream-count", "1", "--stream-to", "new/a"}, 0,
     {"Frames written to new/a"}, {}, {"kvzcam-registry.txt", "new/a/frame-0000.png"}},
    // Two runs told one folder (both waiting on one settings file, too) never share it: the folder
    // is claimed for the first, and the second is refused naming it.
    {"TwoRunsIntoOneFolder", {"--stream-count", "100", "--stream-to", "rec"}, 130,
     {"Summary: stopped after 1 frames", "rec: another run is streaming into it"}, {},
     {"kvzcam-registry.txt", "rec/frame-0000.png"}, {}, {1, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, 0, 2}, nullptr,
     {}, {}, {}, {"--camera", "bulk", "--stream-count", "3", "--stream-to", "rec"}},
    {"StreamToTheFramesOfAnEarlierRun", {"--stream-count", "1", "--stream-to", "out"}, 2,
     {"out: holds the frames of an earlier run (frame-0000.png)"}, {"Frames written"}, {}, {}, {}, nullptr, {},
     {{"--stream-count", "2", "--stream-to", "out"}}},
    {"StreamToAFile", {"--stream-to", "taken", "--stream-count", "1"}, 2, {"taken: Not a directory"}, {"Streaming"},
     {}, {}, {}, [](const fs::path& d) { std::ofstream(d / "taken") << "x"; }},
    {"StreamToALinkToNothing", {"--stream-to", "gone", "--stream-count", "1"}, 2,
     {"gone: a symbolic link to 'nowhere', which leads to nothing"}, {"Streaming", "Not a directory"}, {}, {}, {},
     [](const fs::path& d) { fs::create_symlink("nowhere", d / "gone"); }},
    // The first write that fails stops the stream with its reason, and nothing half written is
    // left (a frame is larger than the files may grow; the settings file is not).
    {"StreamToAFullDisk", {"--set-fmt-video", "pixelformat=MJPG", "--stream-count", "30", "--stream-to", "out"}, 1,
     {"out/frame-0000.jpg: File too large; streaming stopped", "Summary: 0 frames, 0 dropped, 0.00 fps measured, 0 bytes"},
     {"Frames written"},
     {"kvzcam-registry.txt", "out/"}, {"[\\Registry\\Machine"}, {0, SIGINT, 8000}},
    // Each camera keeps its settings under its own driver key, and finds them again.
    {"SettingsPerCamera", {"--get-ctrl", "brightness"}, 0, {"brightness: 20\n"}, {}, {},
     {"\"Driver\"=sz:\"{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\\\0001\"", "\"Brightness\"=dword:00000014",
      "\"Brightness\"=dword:ffffffec"},
     {}, nullptr, {},
     {{"--set-ctrl", "brightness=20", "--stream-count", "1"},
      {"--camera", "bulk", "--set-ctrl", "brightness=-20", "--stream-count", "1"}}},
    // --still takes a still however few frames are streamed, at any size the still pin lists, or
    // says why not.
    {"StillWithOneFrame", {"--still", "--stream-count", "1", "--stream-to", "out"}, 0,
     {"Still image: YUY2 640x480, 614400 bytes", "Summary: 1 frames"}, {},
     {"kvzcam-registry.txt", "out/frame-0000.png", "out/still-0000.png"}, {}, {}, nullptr, {"out/still-0000.png"}},
    // The frames the camera gives to the still are the still's, not drops of the stream; a still that
    // cannot be written is named as such.
    {"StillTakesItsFramesOfTheStream", {"--still", "--stream-count", "8"}, 0,
     {"Summary: 8 frames, 0 dropped (and 1 frame's time given to the still image)"}},
    {"LargeStillTakesItsFramesOfTheStream", {"--still", "--set-fmt-still", "width=1280,height=720", "--stream-count", "8"},
     0, {"frame 8/8  dropped 0  ", "Summary: 8 frames, 0 dropped (and 2 frames' time given to the still image)"}},
    {"StillNotWritten",
     {"--raw", "--still", "--set-fmt-still", "width=1280,height=720", "--stream-count", "4", "--stream-to", "out"}, 1,
     {"out/still-0000.raw: File too large", "Frames written to out; the still image was not\n"}, {},
     {"kvzcam-registry.txt", "out/frame-0000.raw", "out/frame-0001.raw", "out/frame-0002.raw"}, {},
     {0, SIGINT, 1000000}},
    {"StillOfAnotherSize",
     {"--set-fmt-video=pixelformat=MJPG", "--still", "--set-fmt-still", "width=1280,height=720", "--stream-count", "1"},
     0, {"Still image: MJPG 1280x720"}},
    {"StillSizeNotOffered", {"--still", "--set-fmt-still", "width=1000", "--stream-count", "2"}, 2,
     {"the still pin offers no YUY2 width 1000 (it offers YUY2 640x480, YUY2 320x240, YUY2 1280x720, RGB24"}},
    {"StillWithoutAStillPin", {"--camera", "minimal", "--still", "--stream-count", "1"}, 2,
     {"the camera has no still pin"}},
    // The automatic modes are controls of their own; a refused set says why in words.
    {"AutomaticModeBackAfterAManualSet",
     {"--set-ctrl", "exposure_absolute=-8,exposure_auto=3,white_balance_temperature=5000",
      "--get-ctrl", "exposure_auto,exposure_absolute,white_balance_temperature_auto,white_balance_temperature"},
     0, {"exposure_auto: 3\nexposure_absolute: -8\nwhite_balance_temperature_auto: 0\nwhite_balance_temperature: 5000\n"}},
    {"ManualValueBesideAnotherAutomaticMode",
     {"--set-ctrl", "exposure_auto=3,white_balance_temperature=5000,sharpness=5",
      "--get-ctrl", "exposure_auto,white_balance_temperature,sharpness"},
     0, {"exposure_auto: 3\nwhite_balance_temperature: 5000\nsharpness: 5\n"}},
    // What the driver leaves to the camera at start (the camera keeps its own while powered, and each
    // run boots a new camera) is said to hold for the run only, where it is set and where it is listed.
    {"GainAndExposurePriorityHoldForTheRunOnly",
     {"--set-ctrl", "gain=17,brightness=3,exposure_auto_priority=1,white_balance_temperature_auto=1"}, 0,
     {"kvzcam-capture: gain=17 holds for this run only: the driver leaves gain to the camera at start",
      "exposure_auto_priority=1 holds for this run only"},
     {"brightness=3 holds", "white_balance_temperature_auto=1 holds"}, {}, {"\"Gain\"=dword:00000011"}},
    {"WhiteBalanceHoldsForTheRunOnly",
     {"--camera", "{dumps}/superspeed.txt", "--set-ctrl", "white_balance_temperature=5000,white_balance_temperature_auto=0"},
     0, {"white_balance_temperature=5000 holds for this run only: the driver leaves white_balance_temperature",
         "white_balance_temperature_auto=0 holds for this run only: the driver sends white_balance_temperature_auto to "
         "the camera at start only when automatic (1)"}},
    {"ListSaysWhatTheNextRunWillNotHave", {"--get-ctrl", "gain", "--list-ctrls"}, 0,
     {"gain: 0\n",
      "\n                           gain (int)    : min=0 max=100 step=1 default=0 value=0  (not kept between runs: "
      "the camera's own at each start)\n",
      " white_balance_temperature_auto (int)    : min=0 max=1 step=1 default=1 value=1  (manual, 0, not kept between "
      "runs: the camera's own at each start)\n",
      "\n                     brightness (int)    : min=-64 max=64 step=1 default=0 value=3\n"},
     {}, {}, {}, {}, nullptr, {}, {{"--set-ctrl", "gain=17,brightness=3"}}},
    {"AutomaticModesListed", {"--list-ctrls"}, 0,
     {"\n                  exposure_auto (int)    : min=1 max=3 step=2 default=3 value=3",
      "\n white_balance_temperature_auto (int)    : min=0 max=1 step=1 default=1 value=1"}},
    {"ManualValueBetweenTwoModeSets", {"--set-ctrl", "exposure_auto=3,exposure_absolute=-5,exposure_auto=1",
      "--get-ctrl", "exposure_auto,exposure_absolute"}, 0, {"exposure_auto: 1\nexposure_absolute: -5\n"}},
    {"ManualValueAfterItsAutomaticMode", {"--set-ctrl", "brightness=10,exposure_auto=3,exposure_absolute=-5"}, 2,
     {"exposure_absolute: a manual value switches exposure_auto to manual (1), undoing exposure_auto=3 before it"}, {},
     {}, {}, {}, nullptr, {}, {}, {"\"Brightness\"=dword:0000000a"}},
    {"AutomaticModeNotAMode", {"--set-ctrl", "exposure_auto=2"}, 2,
     {"exposure_auto: 2 is not one of its modes (3 automatic, 1 manual)"}},
    {"ControlNotOnThisCamera", {"--camera", "minimal", "--set-ctrl", "hue=1"}, 2, {"hue: not supported by this camera"},
     {"0x"}},
    {"ControlSetNotPublished", {"--camera", "{dumps}/no_processing_unit.txt", "--set-ctrl", "brightness=1"}, 2,
     {"brightness: not supported by this camera"}, {"0x"}},
    {"AutomaticModeNotOnThisCamera", {"--camera", "minimal", "--get-ctrl", "exposure_auto"}, 2,
     {"exposure_auto: not supported by this camera"}},
    // The listing: every discrete interval with its rate, a continuous range by its ends, a GUID
    // format without a FourCC by its GUID, and the sizes the driver does not offer with the reason.
    {"ListsEveryInterval", {"--list-formats-ext"}, 0,
     {"\t[0]: 'YUY2'\n\t\tSize: Discrete 640x480\n\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
      "\t\t\tInterval: Discrete 0.067s (15.000 fps)\n\t\t\tInterval: Discrete 0.100s (10.000 fps)\n"
      "\t\t\tInterval: Discrete 0.200s (5.000 fps)\n\t\tSize: Discrete 320x240\n",
      "\t[2]: 'MJPG'\n", "Pin 2 (still):\n\t[0]: 'YUY2'\n\t\tSize: Discrete 640x480\n\t\tSize: Discrete 320x240\n"},
     {"Camera sizes not offered"}},
    {"ListsAContinuousRange", {"--camera", "{dumps}/full_speed_continuous.txt", "--list-formats-ext"}, 0,
     {"Size: Discrete 128x96\n\t\t\tInterval: Continuous 0.033s (30.000 fps) - 0.067s (15.000 fps)\n"}},
    {"ListsAGuidWithoutFourCc", {"--camera", "guid.txt", "--list-formats-ext"}, 0,
     {"\t'{44434241-1234-5678-9abc-def012345678}' frame-based 1920x1080, 1280x720"}, {}, {}, {}, {},
     [](const fs::path& d) {
       std::string dump = ReadText(fs::path(KVZ_SIMCAM_DUMPS) / "uvc15_frame_based.txt");
       const std::string h264 = "48 32 36 34 00 00 10 00 80 00 00 aa 00 38 9b 71";
       dump.replace(dump.find(h264), h264.size(), "41 42 43 44 34 12 78 56 9a bc de f0 12 34 56 78");
       std::ofstream(d / "guid.txt") << dump;
     }},
    {"ListNamesTallYuy2NotOffered", {"--camera", "tall.bin", "--list-formats-ext"}, 0,
     {"Camera sizes not offered:\n\t'YUY2' 1920x1080 (taller than 720 lines: on Windows 10 build 10587 and later the "
      "driver offers it as MJPG only)\n"},
     {"Size: Discrete 1920x1080\n\t\t\tInterval: Discrete 0.200s (5.000 fps)\n"}, {}, {}, {}, [](const fs::path& d) { WriteTallYuy2Camera(d); }},
    {"ListNamesTallYuy2WithoutMjpegNotOffered", {"--camera", "tall.bin", "--list-formats-ext"}, 0,
     {"\t'YUY2' 1920x1200 (taller than 720 lines: on Windows 10 build 10587 and later the driver does not offer it)\n"},
     {"MJPG only"}, {}, {}, {}, [](const fs::path& d) { WriteTallYuy2Camera(d, 1200); }},
    {"ListOffersTallYuy2OnWindows81", {"--camera", "tall.bin", "--windows-build", "9600", "--list-formats-ext"}, 0,
     {"Size: Discrete 1920x1080\n\t\t\tInterval: Discrete 0.200s (5.000 fps)\n"}, {"Camera sizes not offered"}, {},
     {}, {}, [](const fs::path& d) { WriteTallYuy2Camera(d); }},
    // Options that would do nothing say so instead of being ignored.
    {"FormatWithoutAStream", {"--set-fmt-video", "width=640,height=480,pixelformat=YUY2", "--list-ctrls"}, 2,
     {"--set-fmt-video applies only to a stream (add --stream-count N or --stream-to DIR)"}, {"brightness"}},
    {"RateWithoutAStream", {"--set-parm", "15"}, 2, {"--set-parm applies only to a stream"}},
    {"StillSizeWithoutAStill", {"--set-fmt-still", "width=1280", "--stream-count", "1"}, 2,
     {"--set-fmt-still applies only to a still image (add --still)"}},
    {"RawWithoutFiles", {"--raw", "--stream-count", "1"}, 2,
     {"--raw applies only to frames written to files (add --stream-to DIR)"}},
    // A command that fails changes nothing: every control, the format and the rate are checked
    // before anything is set, and no folder is made for a refused stream.
    {"UnknownControlSetsNothing", {"--set-ctrl", "brightness=10,nosuch=1"}, 2, {"unknown control nosuch"}, {}, {}, {},
     {}, nullptr, {}, {}, {"\"Brightness\"=dword:0000000a"}},
    {"ControlPastItsRangeSetsNothing", {"--set-ctrl", "brightness=10,contrast=999"}, 2,
     {"contrast: 999 is out of range (0..100)"}, {}, {}, {}, {}, nullptr, {}, {}, {"\"Brightness\"=dword:0000000a"}},
    {"FormatNotOfferedSetsNothing",
     {"--set-ctrl", "brightness=10", "--set-fmt-video", "width=1000", "--stream-count", "1", "--stream-to", "out/a"}, 2,
     {"the capture pin offers no such format"}, {"Streaming"}, {"kvzcam-registry.txt"}, {}, {}, nullptr, {}, {},
     {"\"Brightness\"=dword:0000000a"}},
    {"RateNotOfferedSetsNothing", {"--set-ctrl", "brightness=10", "--set-parm", "60", "--stream-count", "1"}, 2,
     {"the camera offers YUY2 640x480 at 30, 15, 10, 5 fps, not 60 fps"}, {"Streaming"}, {}, {}, {}, nullptr, {}, {},
     {"\"Brightness\"=dword:0000000a"}},
    {"RateOutsideAContinuousRange",
     {"--camera", "{dumps}/full_speed_continuous.txt", "--set-parm", "60", "--stream-count", "1"}, 2,
     {"the camera offers YUY2 128x96 from 15 to 30 fps, not 60 fps"}},
    {"RateAsked", {"--set-parm", "15", "--stream-count", "1"}, 0, {"Streaming YUY2 640x480 at 15.000 fps"}},
    {"PixelFormatInAnyCase", {"--set-fmt-video", "pixelformat=yuy2", "--stream-count", "1"}, 0,
     {"Streaming YUY2 640x480"}},
    {"SlowestOfferedRate", {"--set-parm", "5", "--stream-count", "2"}, 0,
     {"Streaming YUY2 640x480 at 5.000 fps", "Summary: 2 frames, 0 dropped, 5."}},
    {"PixelFormatUnknown", {"--set-fmt-video", "pixelformat=NV12", "--stream-count", "1"}, 2,
     {"--set-fmt-video: unknown pixel format 'NV12' (YUY2, RGB24 or MJPG)"}},
    {"CameraOfAnotherClass", {"--camera", "stick.txt"}, 2,
     {"stick.txt: describes no USB video camera (the device has no video control interface)"}, {"0x"}, {}, {}, {},
     [](const fs::path& d) {  // a storage stick: one bulk-only mass storage interface
       std::ofstream(d / "stick.txt") << "12 01 00 02 00 00 00 40 81 07 81 55 00 01 01 02 03 01\n"
                                         "09 02 20 00 01 01 00 80 32\n09 04 00 00 02 08 06 50 00\n"
                                         "07 05 81 02 00 02 00\n07 05 02 02 00 02 00\n";
     }},
    {"FaceSceneSaysWhenTheFirstWindowComes", {"--face-scene", "--stream-count", "1"}, 0,
     {"about 3 s into the stream (90 frames at 30 fps)", "Face windows: 0 sent"}},
};

// Another user and group the settings file belongs to: the tests' own when they cannot give it away.
const uid_t kOtherUser = geteuid() == 0 ? 65534 : geteuid();
const gid_t kOtherGroup = geteuid() == 0 ? 65534 : getegid();

// Nothing a user set is lost, whoever else runs on the settings file and however the run ends.
const ToolCase kSettingsKept[] = {
    // Two cameras run from one folder at the same time keep both their settings: the second run
    // waits while the first holds the settings file, and every temporary file is gone after.
    {"TwoRunsOnOneSettingsFile", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 130,
     {"Summary: stopped after 1 frames", kWaitsForTheOtherRun}, {"to end\nkvzcam-capture: kvzcam-registry.txt is in use"},
     {"kvzcam-registry.txt"},
     {"\"Brightness\"=dword:0000000a", "\"Brightness\"=dword:ffffffec"}, {1, SIGINT}, nullptr, {}, {}, {},
     {"--camera", "bulk", "--set-ctrl", "brightness=-20"}},
    {"StoppedWhileWaitingForTheSettingsFile", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 130,
     {"kvzcam-registry.txt: stopped while waiting for it"}, {"contrast: 7"}, {}, {"\"Brightness\"=dword:0000000a"},
     {1, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, SIGINT}, nullptr, {}, {}, {},
     {"--set-ctrl", "contrast=7", "--get-ctrl", "contrast"}},
    {"TwoRunsStartedAtOnce", {"--set-ctrl", "brightness=10", "--stream-count", "3"}, 0, {}, {},
     {"kvzcam-registry.txt"}, {"\"Brightness\"=dword:0000000a", "\"Brightness\"=dword:ffffffec"}, {}, nullptr,
     {}, {}, {}, {"--camera", "bulk", "--set-ctrl", "brightness=-20", "--stream-count", "3"}},
    {"SettingsSavedBesideAnotherTemporaryFile", {"--set-ctrl", "brightness=10"}, 0, {}, {}, {},
     {"\"Brightness\"=dword:0000000a"}, {}, [](const fs::path& d) { fs::create_directory(d / "kvzcam-registry.txt.part"); }},
    // Every ending saves: a closed terminal stops as Ctrl-C does; output that cannot be written
    // stops the run, which fails with "write error"; a signal ignored at start stays ignored.
    {"HangupStopsAtTheFrame", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 129,
     {"Summary: stopped after 2 frames"}, {}, {}, {"\"Brightness\"=dword:0000000a"}, {2, SIGHUP}},
    {"OutputReaderGone", {"--set-ctrl", "brightness=10", "--list-formats-ext", "--list-ctrls"}, 1,
     {"kvzcam-capture: write error: Broken pipe"}, {}, {}, {"\"Brightness\"=dword:0000000a"},
     {0, SIGINT, RLIM_INFINITY, Output::kReaderGone}},
    {"OutputToAFullDisk", {"--set-ctrl", "brightness=10", "--stream-count", "10"}, 1,
     {"kvzcam-capture: write error: No space left on device"}, {"frame 1/"}, {}, {"\"Brightness\"=dword:0000000a"},
     {0, SIGINT, RLIM_INFINITY, Output::kFullDisk}},
    {"TheFirstStopSignalCounts", {"--stream-count", "100"}, 130, {"Summary: stopped after 2 frames"}, {}, {}, {},
     {2, SIGINT, RLIM_INFINITY, Output::kRead, 0, SIGTERM}},
    {"InterruptIgnoredAtStartStaysIgnored", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 143,
     {"Summary: stopped after 2 frames"}, {}, {}, {"\"Brightness\"=dword:0000000a"},
     {2, SIGINT, RLIM_INFINITY, Output::kRead, SIGINT, SIGTERM}},
    // Every ending keeps what the run set, and the user's own lines: a killed run saved once its
    // controls were set; a save killed half way leaves nothing the next run does not clear; a
    // read-only file is not changed; comments and a hand edit made while the run held the file stay.
    {"KilledRunKeepsItsControls", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 128 + SIGKILL, {},
     {"Summary"}, {}, {"\"Brightness\"=dword:0000000a"}, {1, SIGKILL}},
    {"LeftoverOfAKilledSaveCleared", {"--set-ctrl", "brightness=10"}, 0, {}, {},
     {"kvzcam-registry.txt", "notes.part", "kvzcam-registry.txt.2026-12-13.part"},
     {"\"Brightness\"=dword:0000000a"}, {}, [](const fs::path& d) {
       for (const char* name : {"kvzcam-registry.txt.kvzcam-save-4194305.part", "kvzcam-registry.txt.kvzcam-save-77-3.part",
                                "notes.part", "kvzcam-registry.txt.2026-12-13.part"})
         std::ofstream(d / name) << "[\\Registry\\Machine\\Half";
     }},
    {"ReadOnlySettingsRefused", {"--set-ctrl", "brightness=10"}, 2,
     {"--registry kvzcam-registry.txt: is read-only, and every run writes the settings back into it"}, {"Streaming"}, {},
     {"; kept as it is\n"}, {}, [](const fs::path& d) {
       std::ofstream(d / "kvzcam-registry.txt") << "; kept as it is\n";
       fs::permissions(d / "kvzcam-registry.txt", static_cast<fs::perms>(0444));
     }, {}, {}, {"Brightness"}},
    {"CommentsKept", {"--set-ctrl", "brightness=10"}, 0, {}, {}, {},
     {"; kvzcam registry\n; the lab camera: do not touch\n", "\"Brightness\"=dword:0000000a"}, {}, [](const fs::path& d) {
       std::ofstream(d / "kvzcam-registry.txt") << "; kvzcam registry\n; the lab camera: do not touch\n";
     }},
    {"HandEditWhileRunningKept", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 130, {}, {}, {},
     {"\"Brightness\"=dword:0000000a", "; typed while it ran\n[\\Registry\\Machine\\SOFTWARE\\Mine]\n\"ByHand\"=dword:00000001\n"},
     {1, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, 0, 0, [](const fs::path& d) {
        std::ofstream(d / "kvzcam-registry.txt", std::ios::app)
            << "; typed while it ran\n[\\Registry\\Machine\\SOFTWARE\\Mine]\n\"ByHand\"=dword:00000001\n";
      }}},
    // The run saved its brightness once the controls were set; the value typed over it after that
    // save is the newer one, and the save at the end keeps it.
    {"HandEditAfterTheFirstSaveKept", {"--set-ctrl", "brightness=10", "--stream-count", "100"}, 130, {}, {}, {},
     {"\"Brightness\"=dword:00000007"}, {1, SIGINT, RLIM_INFINITY, Output::kRead, 0, 0, 0, 0, [](const fs::path& d) {
        std::string text = ReadText(d / "kvzcam-registry.txt");
        std::ofstream(d / "kvzcam-registry.txt") << text.replace(text.find("=dword:0000000a"), 15, "=dword:00000007");
      }}, nullptr, {}, {}, {"dword:0000000a"}},
    // A save as root keeps the file its owner's.
    {"OwnerKept", {"--set-ctrl", "brightness=10"}, 0, {}, {}, {}, {"\"Brightness\"=dword:0000000a"}, {},
     [](const fs::path& d) {
       std::ofstream(d / "kvzcam-registry.txt") << "; kvzcam registry\n";
       ASSERT_EQ(chown((d / "kvzcam-registry.txt").c_str(), kOtherUser, kOtherGroup), 0) << std::strerror(errno);
     },
     {}, {}, {}, {}, [](const fs::path& d) {
       struct stat is {};
       EXPECT_TRUE(stat((d / "kvzcam-registry.txt").c_str(), &is) == 0 && is.st_uid == kOtherUser &&
                   is.st_gid == kOtherGroup) << is.st_uid << ":" << is.st_gid;
     }},
    // A file name near the folder's limit is saved.
    {"LongSettingsFileName", {"--registry", std::string(250, 'r'), "--set-ctrl", "brightness=10"}, 0, {}, {},
     {std::string(250, 'r')}},
    // A closed standard descriptor is no file: no line the run prints lands in the settings file.
    {"ErrorOutputClosed", {"--set-ctrl", "brightness=9", "--stream-count", "5"}, 0, {}, {}, {},
     {"\"Brightness\"=dword:00000009"}, {0, SIGINT, RLIM_INFINITY, Output::kErrorClosed}, nullptr, {}, {}, {"frame"}},
    {"OutputClosed", {"--set-ctrl", "brightness=9", "--get-ctrl", "contrast", "--stream-count", "5"}, 1,
     {"kvzcam-capture: write error: Bad file descriptor"}, {}, {}, {"\"Brightness\"=dword:00000009"},
     {0, SIGINT, RLIM_INFINITY, Output::kClosed}, nullptr, {}, {}, {"contrast", "Streaming"}},
    // A settings file as editors and users keep it: with a byte-order mark, or reached through a
    // symbolic link (which stays one, leading to the file, whose mode is kept).
    {"SettingsFileWithAByteOrderMark", {"--get-ctrl", "brightness"}, 0, {"brightness: 0\n"}, {}, {},
     {"\"Kept\"=dword:00000001"}, {}, [](const fs::path& d) {
       std::ofstream(d / "kvzcam-registry.txt")
           << "\xEF\xBB\xBF; kvzcam registry\n[\\Registry\\Machine\\SOFTWARE\\Brevik]\n\"Kept\"=dword:00000001\n";
     }},
    {"SettingsFileThroughALink", {"--set-ctrl", "brightness=10"}, 0, {}, {}, {},
     {"\"Brightness\"=dword:0000000a"}, {},
     [](const fs::path& d) {
       fs::create_directories(d / "real");
       std::ofstream(d / "real/settings.txt") << "; kvzcam registry\n";
       fs::permissions(d / "real/settings.txt", static_cast<fs::perms>(0640));
       fs::create_symlink("real/settings.txt", d / "kvzcam-registry.txt");
     },
     {}, {}, {}, {}, [](const fs::path& d) {
       EXPECT_TRUE(fs::is_symlink(d / "kvzcam-registry.txt"));
       EXPECT_EQ(FilesUnder(d / "real"), std::vector<std::string>{"settings.txt"});
       EXPECT_EQ(static_cast<unsigned>(fs::status(d / "real/settings.txt").permissions()), 0640u);
     }},
};

// Numbers as the usage promises: decimal or 0x, a switch 0 or 1, each option's range to its ends.
const ToolCase kNumbers[] = {
    {"NumbersDecimalOrHexadecimal", {"--set-ctrl", "brightness=010,contrast=0x10,hue=-0x10,saturation=0X20",
     "--get-ctrl", "brightness,contrast,hue,saturation"}, 0, {"brightness: 10\ncontrast: 16\nhue: -16\nsaturation: 32\n"}},
    {"FlipPastItsRange", {"--set-ctrl", "horizontal_flip=2", "--get-ctrl", "horizontal_flip"}, 2,
     {"horizontal_flip: 2 is out of range (0..1)"}, {"horizontal_flip: 2\n"}},
    {"FlipsListedWithTheirRange", {"--set-ctrl", "vertical_flip=1", "--list-ctrls"}, 0,
     {"horizontal_flip (int)    : min=0 max=1 step=1 default=0 value=0",
      "vertical_flip (int)    : min=0 max=1 step=1 default=0 value=1"}},
    {"RangeEndsTaken",
     {"--windows-build", "4294967295", "--rotate", "3", "--set-ctrl", "brightness=64", "--get-ctrl", "rotate,brightness",
      "--stream-count", "4294967295"},
     130, {"rotate: 3\nbrightness: 64\n", "frame 1/4294967295", "Summary: stopped after 1 frames"}, {}, {}, {}, {1}},
    {"RangeLowEndsTaken", {"--windows-build", "2600", "--rotate", "0", "--get-ctrl", "rotate"}, 0, {"rotate: 0\n"}},
    {"WindowsBuildBelowItsRange", {"--windows-build", "2599"}, 2,
     {"--windows-build: 2599 is out of range (2600..4294967295)"}},
    {"WindowsBuildPastItsRange", {"--windows-build", "4294967296"}, 2,
     {"--windows-build: 4294967296 is out of range (2600..4294967295)"}},
    {"RotateBelowItsRange", {"--rotate", "-1"}, 2, {"--rotate: -1 is out of range (0..3) (quarter turns)"}},
    {"RotatePastItsRange", {"--rotate", "4"}, 2, {"--rotate: 4 is out of range (0..3) (quarter turns)"}},
    {"FormatSizePastItsRange", {"--set-fmt-video", "width=2147483648", "--stream-count", "1"}, 2,
     {"--set-fmt-video width: 2147483648 is out of range (1..2147483647)"}},
    {"StillSizeBelowItsRange", {"--still", "--set-fmt-still", "height=0", "--stream-count", "1"}, 2,
     {"--set-fmt-still height: 0 is out of range (1..2147483647)"}},
    {"StillSizeAtTheEndsOfItsRange", {"--still", "--set-fmt-still", "width=2147483647,height=1", "--stream-count", "1"},
     2, {"the still pin offers no YUY2 width 2147483647 height 1"}},
};

class CaptureToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(CaptureToolTest, RunsAsAPersonRunsIt) {
  if (!*kTool) GTEST_SKIP() << "the capture tool is not built";
  const ToolCase& c = GetParam();
  const fs::path dir = fs::temp_directory_path() / ("kvzcam-tool-" + std::to_string(getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (c.setup) c.setup(dir);
  long earlierResidentKb = 0;
  for (const auto& earlier : c.earlierRuns) {
    const ToolRun run = RunCaptureTool(earlier, dir);
    ASSERT_EQ(run.exitStatus, 0) << run.Said();
    earlierResidentKb = run.maxResidentKb;
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Expand(a));
  ToolRun other;
  const ToolRun run = RunCaptureTool(args, dir, c.options, c.alongside, &other);
  const std::string said = run.Said() + other.Said();
  EXPECT_EQ(run.exitStatus, c.exitStatus) << said;
  if (!c.alongside.empty()) {
    EXPECT_EQ(other.exitStatus, c.options.alongsideStop ? 128 + c.options.alongsideStop : c.options.alongsideStatus)
        << "the run alongside:\n" << other.Said();
  }
  for (const std::string& s : c.said) EXPECT_NE(said.find(s), std::string::npos) << "missing '" << s << "' in\n" << said;
  for (const std::string& s : c.notSaid) EXPECT_EQ(said.find(s), std::string::npos) << "'" << s << "' in\n" << said;
  if (!c.files.empty()) {
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesUnder(dir), expected) << said;
  }
  const std::string settings = ReadText(dir / "kvzcam-registry.txt");
  for (const std::string& s : c.settings) EXPECT_NE(settings.find(s), std::string::npos) << s << " not in\n" << settings;
  for (const std::string& s : c.notInSettings) EXPECT_EQ(settings.find(s), std::string::npos) << s << " in\n" << settings;
  for (const std::string& f : c.wholePngs) EXPECT_TRUE(WholePng(dir / f)) << f;
  if (c.check) c.check(dir);
  if (c.residentGrowthKb && kMemoryMeasured) {
    EXPECT_LT(run.maxResidentKb - earlierResidentKb, c.residentGrowthKb)
        << "peak resident memory " << run.maxResidentKb << " kB, " << earlierResidentKb << " kB the run before";
  }
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureToolTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SettingsKept, CaptureToolTest, ::testing::ValuesIn(kSettingsKept),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Numbers, CaptureToolTest, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvz::e2e
