#include "control/run_failure.h"

#include <array>
#include <string_view>

#include "protocol/hid_run.h"
#include "protocol/serial_run.h"

namespace tarvik {
namespace {

// One text in both languages. "{}" stands for the one number a text may carry.
struct Wording {
    std::string_view english;
    std::string_view chinese;
};

std::string worded(const Wording& wording, Language language, const std::string& number = {}) {
    std::string text(language == Language::English ? wording.english : wording.chinese);
    if (const std::size_t at = text.find("{}"); at != std::string::npos) {
        text.replace(at, 2, number);
    }
    return text;
}

// The HID run's failure values 1 to 7.
constexpr std::array<Wording, 7> kHidFailures{{
    {"device refused the handshake", "设备拒绝了握手"},
    {"device refused a segment", "设备拒绝了一个数据段"},
    {"device could not program the data", "设备未能写入数据"},
    {"device's data sum does not match", "设备的数据校验和不符"},
    {"could not send the final command", "无法发送最后一条命令"},
    {"no answer within {} ms", "{} 毫秒内没有应答"},
    {"the device went away (unplugged?)", "设备已断开(被拔出?)"},
}};
static_assert(kHidFailures.size() == HidRun::kDeviceGone);
// The serial run's failure values 2 and 3.
constexpr Wording kSerialFailure{"no valid answer after {} sendings of a frame", "一帧发送 {} 次后仍无有效应答"};
constexpr Wording kPortWentAway{"the serial port went away (unplugged?)", "串口已断开(被拔出?)"};
constexpr Wording kUnknownFailure{"unknown failure {}", "未知错误 {}"};

// Permission denied means different things to the two systems. On Linux the user lacks a group or a
// udev rule; Windows gives no such rights to devices, and refuses an open because another program
// (or the system itself) holds the device, so only closing that program helps there.
#ifdef _WIN32
constexpr Wording kPortPermissionDenied{
    "Windows refused to open the serial port {}: another program holds it. Close that program, then "
    "press Start again.",
    "Windows 拒绝打开串口 {}:另一个程序正占用它。请关闭该程序,然后再开始升级。"};
#else
constexpr Wording kPortPermissionDenied{
    "You may not open the serial port {}. Add yourself to the group dialout (sudo usermod -aG dialout "
    "$USER), then log out and in again.",
    "无权打开串口 {}。请把当前用户加入 dialout 组(sudo usermod -aG dialout $USER),然后注销并重新登录。"};
#endif
constexpr Wording kPortBusy{"The serial port {} is in use by another program. Close that program, then press Start again.",
                            "串口 {} 正被其他程序占用。请关闭该程序,然后再开始升级。"};
constexpr Wording kPortGone{"The serial port {} is gone. Plug the adapter in again and choose its port.",
                            "串口 {} 已不存在。请重新插入串口适配器并选择它的串口。"};
constexpr Wording kPortOther{"The serial port {} cannot be opened.", "无法打开串口 {}。"};

#ifdef _WIN32
constexpr Wording kDevicePermissionDenied{
    "Windows refused to open the device {}, so it cannot be switched to its boot loader: another "
    "program holds it. Close that program, then plug the device in again. The upgrade keeps waiting.",
    "Windows 拒绝打开设备 {},无法让它进入升级模式:另一个程序正占用它。请关闭该程序,然后重新插入设备。升级继续等待。"};
#else
constexpr Wording kDevicePermissionDenied{
    "You may not open the device {}, so it cannot be switched to its boot loader. Give it access "
    "with a udev rule (see \"Device access on Linux\" in linux-devices.md), then plug it in again. "
    "The upgrade keeps waiting.",
    "无权打开设备 {},无法让它进入升级模式。请按 linux-devices.md 中 \"Device access on Linux\" 一节为它添加 udev "
    "规则,然后重新插入设备。升级继续等待。"};
#endif
constexpr Wording kDeviceBusy{
    "The device {} is in use by another program, so it cannot be switched to its boot loader. "
    "Close that program, then plug the device in again. The upgrade keeps waiting.",
    "设备 {} 正被其他程序占用,无法让它进入升级模式。请关闭该程序,然后重新插入设备。升级继续等待。"};
constexpr Wording kDeviceOther{
    "The device {} cannot be opened, so it cannot be switched to its boot loader. Plug it in "
    "again. The upgrade keeps waiting.",
    "无法打开设备 {},无法让它进入升级模式。请重新插入设备。升级继续等待。"};

#ifdef _WIN32
constexpr Wording kBootLoaderPermissionDenied{
    "Windows refused to open the boot loader {}: another program holds it. Close that program, then "
    "plug the device in again.",
    "Windows 拒绝打开升级模式下的设备 {}:另一个程序正占用它。请关闭该程序,然后重新插入设备。"};
#else
constexpr Wording kBootLoaderPermissionDenied{
    "You may not open the boot loader {}, so it cannot be upgraded. Give it access with a udev rule "
    "(see \"Device access on Linux\" in linux-devices.md), then plug the device in again.",
    "无权打开升级模式下的设备 {},无法升级。请按 linux-devices.md 中 \"Device access on Linux\" 一节为它添加 udev 规则,"
    "然后重新插入设备。"};
#endif
constexpr Wording kBootLoaderBusy{
    "The boot loader {} is in use by another program. Close that program, then plug the device in again.",
    "升级模式下的设备 {} 正被其他程序占用。请关闭该程序,然后重新插入设备。"};
constexpr Wording kBootLoaderGone{"The boot loader {} went away before it could be opened.",
                                  "升级模式下的设备 {} 在打开之前已断开。"};
constexpr Wording kBootLoaderOther{"The boot loader {} cannot be opened.", "无法打开升级模式下的设备 {}。"};

std::string hex4(std::uint16_t value) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out(4, '0');
    for (std::size_t i = 4; i-- > 0; value = static_cast<std::uint16_t>(value >> 4)) {
        out[i] = kDigits[value & 0xF];
    }
    return out;
}

}  // namespace

std::string failureReason(bool hidLink, std::uint32_t value, Language language) {
    if (hidLink && value >= 1 && value <= kHidFailures.size()) {
        return worded(kHidFailures[value - 1], language, std::to_string(HidRun::kAnswerTimeout.count()));
    }
    if (!hidLink && value == 2) {
        return worded(kSerialFailure, language, std::to_string(kMaxSendings));
    }
    if (!hidLink && value == kSerialPortGone) {
        return worded(kPortWentAway, language);
    }
    return worded(kUnknownFailure, language, std::to_string(value));
}

std::string failureReason(bool hidLink, std::uint32_t value) {
    return failureReason(hidLink, value, Language::English);
}

std::string failureSentence(bool hidLink, std::uint32_t value, Language language) {
    std::string sentence = failureReason(hidLink, value, language);
    if (language == Language::Chinese) {
        return sentence + "。";
    }
    // The English reasons are plain ASCII.
    if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') {
        sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    }
    return sentence + ".";
}

std::string openFailureText(const OpenFailure& failure, Language language) {
    // The words for each problem, in the order of OpenProblem; a device in application mode that
    // went away is not reported, so it shares the general words.
    const std::array<const Wording*, 4> wordings = [&]() -> std::array<const Wording*, 4> {
        switch (failure.device) {
        case OpenFailure::Device::SerialPort:
            return {&kPortPermissionDenied, &kPortBusy, &kPortGone, &kPortOther};
        case OpenFailure::Device::BootLoader:
            return {&kBootLoaderPermissionDenied, &kBootLoaderBusy, &kBootLoaderGone, &kBootLoaderOther};
        case OpenFailure::Device::ApplicationDevice:
            break;
        }
        return {&kDevicePermissionDenied, &kDeviceBusy, &kDeviceOther, &kDeviceOther};
    }();
    static_assert(static_cast<int>(OpenProblem::Other) == 3);
    const std::string device =
        failure.device == OpenFailure::Device::SerialPort
            ? failure.name
            : hex4(failure.vendorId) + ":" + hex4(failure.productId) + " (" + failure.name + ")";
    return worded(*wordings.at(static_cast<std::size_t>(failure.problem)), language, device);
}

}  // namespace tarvik
