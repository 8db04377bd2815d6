// lumora-wine-setup: installs the test bus and the camera's function driver into a Wine prefix, waits for
// the camera's device to open and, when asked, probes it with one control code.
//
//   lumora-wine-setup.exe [--threaded] [--probe] DIR
//
// DIR holds lumora.sys, lumora.inf, lumora_testbus.sys and lumora_testbus.inf (a Windows path, or a Unix
// path, which is reached through drive Z:). Exit status 0 once the device opens (and the probe, if asked,
// was answered); 1 with a message otherwise; 2 on a malformed command line.
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t BusInstance[] = L"LUMORATESTBUS";
const wchar_t BusHardwareId[] = L"ROOT\\LUMORATESTBUS\0";  // multi-sz: the literal adds the second NUL
const wchar_t BusService[] = L"LumoraTestBus";
const wchar_t BusBinary[] = L"System32\\drivers\\lumora_testbus.sys";
const wchar_t ParametersKey[] = L"System\\CurrentControlSet\\Services\\LumoraTestBus\\Parameters";
const wchar_t BusInstanceId[] = L"ROOT\\LUMORATESTBUS\\0000";
const wchar_t CameraPath[] = L"\\\\.\\Lumora58Tzvex-0";
constexpr DWORD GetDriverVersion = 0x222074;
constexpr DWORD WaitMilliseconds = 60000;
constexpr DWORD PollMilliseconds = 250;
// The System setup class.
const GUID SystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

bool Fail(const char* step, DWORD error) {
    std::fprintf(stderr, "lumora-wine-setup: %s failed (error %lu)\n", step, static_cast<unsigned long>(error));
    return false;
}

// The full Windows path of DIR; a Unix path is reached through drive Z:, which Wine maps to the root.
std::wstring WindowsPath(const wchar_t* path) {
    std::wstring in = path[0] == L'/' ? std::wstring(L"Z:") + path : std::wstring(path);
    for (wchar_t& c : in) {
        if (c == L'/') c = L'\\';
    }
    std::wstring out(MAX_PATH, L'\0');
    DWORD length = GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    out.resize(length < out.size() ? length : 0);
    while (!out.empty() && out.back() == L'\\') out.pop_back();
    return out;
}

// The driver reads its completion mode in DriverEntry, which runs inside the installation, so the
// service key must hold it first. Wine's service manager refuses to create a service whose key already
// exists, so the service is created here, as the bus INF describes it, and the INF's AddService then
// finds it and updates it.
bool WriteCompletionMode(bool threaded) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager) return Fail("OpenSCManagerW", GetLastError());
    SC_HANDLE service = nullptr;
    DWORD error = ERROR_SERVICE_DATABASE_LOCKED;
    for (DWORD waited = 0; !service && error == ERROR_SERVICE_DATABASE_LOCKED && waited < WaitMilliseconds;
         waited += PollMilliseconds) {
        if (waited) Sleep(PollMilliseconds);
        service = CreateServiceW(manager, BusService, BusService, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, BusBinary, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
        error = GetLastError();
    }
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!service && error != ERROR_SERVICE_EXISTS) return Fail("CreateServiceW(LumoraTestBus)", error);
    HKEY key;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                     nullptr);
    if (status != ERROR_SUCCESS) return Fail("creating the test bus's Parameters key", status);
    DWORD value = threaded ? 1 : 0;
    status = RegSetValueExW(key, L"ThreadedCompletion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof value);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return Fail("writing ThreadedCompletion", status);
    return true;
}

// The root device the bus driver attaches to, registered once: a second run on the same prefix finds it.
bool CreateBusDevice() {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&SystemClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList", GetLastError());
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    bool ok = true;
    if (!SetupDiOpenDeviceInfoW(set, BusInstanceId, nullptr, 0, &device)) {
        ok = SetupDiCreateDeviceInfoW(set, BusInstance, &SystemClass, nullptr, nullptr, DICD_GENERATE_ID, &device) ||
             Fail("SetupDiCreateDeviceInfoW", GetLastError());
        ok = ok &&
             (SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(BusHardwareId), sizeof BusHardwareId) ||
              Fail("SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID)", GetLastError()));
        ok = ok && (SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device) ||
                    Fail("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)", GetLastError()));
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

bool BusRunning() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, BusService, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    bool running = service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return running;
}

bool InstallDrivers(const std::wstring& dir) {
    std::wstring cameraInf = dir + L"\\lumora.inf";
    std::wstring busInf = dir + L"\\lumora_testbus.inf";
    // The function driver's INF goes to the system's INF store first, so the camera matches it as soon
    // as the bus reports it.
    if (!SetupCopyOEMInfW(cameraInf.c_str(), dir.c_str(), SPOST_PATH, 0, nullptr, 0, nullptr, nullptr))
        return Fail("SetupCopyOEMInfW(lumora.inf)", GetLastError());
    if (!CreateBusDevice()) return false;
    // While Wine's service manager is still starting the prefix's own drivers it refuses to start ours
    // (database locked), and the installation reports success all the same: it is repeated until the
    // bus driver runs.
    for (DWORD waited = 0; waited < WaitMilliseconds; waited += PollMilliseconds) {
        BOOL reboot = FALSE;
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, BusHardwareId, busInf.c_str(), INSTALLFLAG_FORCE, &reboot))
            return Fail("UpdateDriverForPlugAndPlayDevicesW(lumora_testbus.inf)", GetLastError());
        if (BusRunning()) return true;
        Sleep(PollMilliseconds);
    }
    return Fail("starting the LumoraTestBus service", ERROR_SERVICE_DATABASE_LOCKED);
}

// The camera's device, once the function driver has started it; INVALID_HANDLE_VALUE on time-out.
HANDLE WaitForCamera() {
    for (DWORD waited = 0;; waited += PollMilliseconds) {
        HANDLE camera =
            CreateFileW(CameraPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (camera != INVALID_HANDLE_VALUE || waited >= WaitMilliseconds) return camera;
        Sleep(PollMilliseconds);
    }
}

bool Probe(HANDLE camera) {
    unsigned char out[6] = {};
    DWORD bytes = 0;
    if (!DeviceIoControl(camera, GetDriverVersion, nullptr, 0, out, sizeof out, &bytes, nullptr))
        return Fail("GET_DRIVER_VERSION", GetLastError());
    std::printf("probe: code=0x%06lx bytes=%lu data=", static_cast<unsigned long>(GetDriverVersion),
                static_cast<unsigned long>(bytes));
    for (DWORD i = 0; i < bytes && i < sizeof out; ++i) std::printf("%02x", out[i]);
    std::printf("\n");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool threaded = false;
    bool probe = false;
    const wchar_t* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--threaded") {
            threaded = true;
        } else if (arg == L"--probe") {
            probe = true;
        } else if (!dir && arg.rfind(L"--", 0) != 0) {
            dir = argv[i];
        } else {
            dir = nullptr;
            break;
        }
    }
    if (!dir) {
        std::fprintf(stderr, "usage: lumora-wine-setup.exe [--threaded] [--probe] DIR\n");
        return 2;
    }
    std::wstring directory = WindowsPath(dir);
    if (directory.empty()) {
        std::fprintf(stderr, "lumora-wine-setup: %ls is not a usable directory\n", dir);
        return 2;
    }
    if (!WriteCompletionMode(threaded) || !InstallDrivers(directory)) return 1;
    HANDLE camera = WaitForCamera();
    if (camera == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "lumora-wine-setup: %ls did not open within %lu s (error %lu)\n", CameraPath,
                     static_cast<unsigned long>(WaitMilliseconds / 1000), static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("lumora-wine-setup: %ls is open (%s completion)\n", CameraPath, threaded ? "threaded" : "inline");
    bool ok = !probe || Probe(camera);
    CloseHandle(camera);
    return ok ? 0 : 1;
}
