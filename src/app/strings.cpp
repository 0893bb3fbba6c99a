#include "app/strings.h"

namespace tarvik {

Language languageFromSetting(int languageType) {
    return languageType == 0 ? Language::Chinese : Language::English;
}

QString uiString(Language language, StringId id) {
    const bool english = language == Language::English;
    switch (id) {
    case StringId::AppTitle:
        return english ? QStringLiteral("UpdateTool") : QStringLiteral("升级工具");
    case StringId::FileError:
        return english ? QStringLiteral("File error, please contact the developer")
                       : QStringLiteral("文件错误,请联系开发人员");
    case StringId::PortNotSelected:
        return english ? QStringLiteral("Serial port not selected") : QStringLiteral("未选择串口");
    case StringId::DeviceInUse:
        return english ? QStringLiteral("This device is in use, please release it first")
                       : QStringLiteral("该设备被占用,请先解除占用");
    case StringId::Stop:
        return english ? QStringLiteral("Stop") : QStringLiteral("停止升级");
    case StringId::Start:
        return english ? QStringLiteral("Start") : QStringLiteral("开始升级");
    case StringId::UpgradeFailed:
        return english ? QStringLiteral("Upgrade failed") : QStringLiteral("升级失败");
    case StringId::NegativeDelay:
        return english ? QStringLiteral("Delay must not be less than 0") : QStringLiteral("延时不得小于0");
    case StringId::FormatError:
        return english ? QStringLiteral("Format error") : QStringLiteral("格式错误");
    }
    return {};
}

}  // namespace tarvik
