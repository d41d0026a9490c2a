// kvzcam-capture: boots the platform stand-in on the real-time clock with a simulated camera,
// loads the driver and works through the kernel-streaming client only: lists devices, formats
// and controls, sets controls, streams frames into files, captures a still image.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "camera_formats.h"
#include "camera_rig.h"
#include "capture_options.h"
#include "command_plan.h"
#include "input_checks.h"
#include "kvz/kernel_testing.h"
#include "kvz/registry_testing.h"
#include "listing.h"
#include "pin_session.h"
#include "run_control.h"
#include "settings_file.h"
#include "simcam/face_scene.h"
#include "simcam/recorded_frames.h"
#include "streaming.h"
#include "summary.h"
#include "tool_machine.h"

namespace kvz::capture {
namespace {

using ksclient::KsFilterClient;

constexpr char16_t kFaceDetectionKey[] = u"\\Registry\\MACHINE\\SOFTWARE\\Brevik\\Camera\\Integrated";

// Boots the camera and does what the command line asks; every ending leaves through the rig's
// shutdown.
int RunCamera(const CaptureOptions& o, const ToolMachine& machine, simcam::CameraProfile profile,
              const simcam::CameraOptions& cameraOptions, StreamFolder& folder, kernel::RegistryFile& settings) {
  CameraRig rig;
  NTSTATUS status = rig.Boot(std::move(profile), cameraOptions);
  if (status == STATUS_DEVICE_DATA_ERROR)
    return Fail("the driver did not start the camera: its descriptors describe no camera the driver can drive (" +
                StatusText(status) + ")");
  if (!NT_SUCCESS(status)) return Fail("the driver did not start the camera: " + StatusText(status));
  std::unique_ptr<KsFilterClient> filter;
  status = rig.OpenFilter(&filter);
  if (!NT_SUCCESS(status)) return Fail("the capture filter cannot be opened: " + StatusText(status));
  if (o.listDevices) ListDevices(rig, o.camera);
  const std::vector<CameraFormat> cameraFormats = ReadCameraFormats(rig.Camera().Profile().configurationDescriptor);
  CommandPlan plan;
  int result = ResolveControls(*filter, o, &plan);
  if (!result && o.Streams()) result = ResolveStream(*filter, o, cameraFormats, &plan.stream.emplace());
  if (!result) result = SetControls(*filter, plan, true);
  // Saved as soon as they are set, and again at the end: a run that is killed (SIGKILL, the
  // out-of-memory killer) keeps what it set.
  std::string error;
  if (!result && !plan.sets.empty() && !settings.Save(&error))
    result = Fail(o.registryFile + ": the settings cannot be saved: " + error);
  if (!result) result = GetControls(*filter, o);
  if (!result && o.listFormats && !StopAsked()) ListFormats(*filter, cameraFormats, machine.Version());
  if (!result && o.listControls && !StopAsked()) ListControls(*filter);
  if (!result && o.Streams() && !StopAsked()) result = Stream(*filter, o, plan, rig.Camera(), folder);
  if (o.faceScene) PrintFaceWindows(rig.Camera());
  filter->Close();
  filter.reset();
  rig.Shutdown();
  return result;
}

int RunTool(const CaptureOptions& o) {
  const ToolMachine machine(o.windowsBuild);
  if (AsksForRotation(o) && !DriverTurnsPicture(machine.Version()))
    std::fprintf(stderr,
                 "kvzcam-capture: on Windows 10 build 10587 and later the driver leaves rotation to the system: the "
                 "rotation is stored, but the delivered picture is not turned (--windows-build 9600 boots an earlier "
                 "Windows, on which the driver turns it)\n");
  std::string error;
  auto profile = ProfileByName(o.camera, &error);
  if (!profile) return BadInput(error);
  simcam::CameraOptions cameraOptions;
  if (!o.mjpegFrom.empty()) {
    const auto size = MjpegStreamSize(o, ReadCameraFormats(profile->configurationDescriptor));
    if (!CheckJpegFolder(o.mjpegFrom, size, &error)) return BadInput(error);
    // The driver drops the first frame after RUN: the first image once more leads in, so that the
    // folder's first image is the first delivered.
    cameraOptions.recordedMjpeg = simcam::LoadJpegFolder(o.mjpegFrom, &error, 1);
    if (!cameraOptions.recordedMjpeg) return BadInput(error);
  }
  StreamFolder folder;
  if (!o.streamTo.empty() && !folder.Claim(o.streamTo, o.mjpegFrom, &error)) return BadInput(error);
  kernel::RegistryFile settings;
  if (!OpenSettings(o.registryFile, &settings, &error)) return BadInput(error);
  if (o.faceScene) {
    cameraOptions.faceScene = simcam::FaceScene::Wandering();
    // The machine's switch for the driver's face detection, read when the device starts.
    kernel::CreateRegistryKey(kFaceDetectionKey);
    kernel::SetRegistryDword(kFaceDetectionKey, u"FaceDetectEnable", 1);
  }

  int result = RunCamera(o, machine, std::move(*profile), cameraOptions, folder, settings);
  const kernel::UnloadReport report = kernel::CheckUnload();
  if (!report.clean) result = Fail("the driver left resources behind at unload:\n" + report.text);
  if (!settings.Save(&error))
    result = Fail(o.registryFile + ": the settings cannot be saved: " + error);
  return result;
}

// A standard descriptor closed at start (`2>&-`, a service manager) would be taken by the first
// file the run opens, the settings file, and what the run prints would land in it. Each closed
// one is opened on /dev/null the way round that fails, as coreutils do: a closed standard output
// still ends in "write error".
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
}

}  // namespace
}  // namespace kvz::capture

int main(int argc, char** argv) {
  kvz::capture::OpenClosedStandardDescriptors();
  // A reader that has gone (`| head`, a closed pager) is a failed write, not the end of the run.
  signal(SIGPIPE, SIG_IGN);
  kvz::capture::CaptureOptions options;
  std::string error;
  if (!kvz::capture::ParseCaptureOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvzcam-capture: %s (--help lists the options)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fprintf(options.usageError ? stderr : stdout, "%s", kvz::capture::CaptureUsage());
    return kvz::capture::ExitStatus(options.usageError ? 2 : 0);
  }
  kvz::capture::CatchStopSignals();
  // The tool's own tests run it on virtual time, so that what a run says does not hang on the
  // machine's load.
  kvz::capture::SayTestSwitches();
  kvz::kernel::SetClockMode(kvz::capture::VirtualClockSwitch() ? kvz::kernel::ClockMode::Virtual
                                                               : kvz::kernel::ClockMode::Real);
  kvz::kernel::KernelThreadScope thread("kvzcam-capture");
  return kvz::capture::ExitStatus(kvz::capture::RunTool(options));
}
