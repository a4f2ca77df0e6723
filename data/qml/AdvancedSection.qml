// The Advanced section: the language, the start at log-in, the tray icons,
// Direct Edit's automatic lock, the log level, the support report and the
// network proxy.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

SettingsSection {
    id: advanced
    title: qsTr("SECTION_ADVANCED") + tl.tr
    description: qsTr("ADVANCED_DESCRIPTION") + tl.tr

    // One labelled switch whose value the manager keeps.
    component SettingSwitch: RowLayout {
        id: setting
        property alias text: label.text
        property alias checked: toggle.checked
        signal toggled(bool checked)
        Layout.fillWidth: true
        Text {
            id: label
            Layout.fillWidth: true
            color: primaryText
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
        }
        ToggleSwitch {
            id: toggle
            objectName: setting.objectName + "Switch"
            Accessible.name: label.text
            onToggled: setting.toggled(checked)
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: qsTr("LANGUAGE_CHOICE") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
        }
        // Each language under its own name; the change applies at once and
        // the application stores it.
        ComboBox {
            id: language
            objectName: "languageChoice"
            Layout.preferredWidth: 160
            font.pointSize: Style.fontSize
            model: languageModel
            textRole: "name"
            Accessible.name: qsTr("LANGUAGE_CHOICE") + tl.tr
            // The language shown, whoever changed it.
            function showCurrent() {
                var shown = api.get_language()
                for (var i = 0; i < count; ++i) {
                    if (languageModel.getTag(i) === shown)
                        currentIndex = i
                }
            }
            Component.onCompleted: showCurrent()
            Connections {
                target: tl
                function onLanguageChanged() { language.showCurrent() }
            }
            onActivated: tl.try_set_language(languageModel.getTag(index))
        }
    }

    SettingSwitch {
        objectName: "autoStart"
        text: qsTr("START_AT_LOGIN").arg(APP_NAME) + tl.tr
        checked: manager.get_auto_start()
        onToggled: manager.set_auto_start(checked)
    }
    SettingSwitch {
        objectName: "lightIcons"
        text: qsTr("LIGHT_ICONS") + tl.tr
        checked: manager.use_light_icons()
        onToggled: manager.set_light_icons(checked)
    }
    SettingSwitch {
        objectName: "autoLock"
        text: qsTr("DIRECT_EDIT_AUTO_LOCK") + tl.tr
        checked: manager.get_direct_edit_auto_lock()
        onToggled: manager.set_direct_edit_auto_lock(checked)
    }

    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: qsTr("LOG_LEVEL") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        ComboBox {
            objectName: "logLevel"
            readonly property var levels: ["DEBUG", "INFO", "WARNING", "ERROR"]
            Layout.preferredWidth: 160
            font.pointSize: Style.fontSize
            model: levels
            currentIndex: Math.max(0, levels.indexOf(manager.get_log_level()))
            onActivated: manager.set_log_level(levels[index])
            Accessible.name: qsTr("LOG_LEVEL") + tl.tr
        }
    }

    // ----- support report
    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: Style.spacing
        implicitHeight: 1
        color: unfocusedUnderline
    }
    ColumnLayout {
        id: report
        // The report's path, or "[ERROR] " and what went wrong.
        property string result: ""
        readonly property bool failed: result.indexOf("[ERROR] ") === 0
        Layout.fillWidth: true
        spacing: Style.spacing

        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: qsTr("REPORT_DESCRIPTION") + tl.tr
                color: primaryText
                font.pointSize: Style.fontSize
                wrapMode: Text.WordWrap
            }
            SecondaryButton {
                objectName: "generateReport"
                text: qsTr("GENERATE_REPORT") + tl.tr
                onClicked: report.result = api.generate_report()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            visible: report.result !== ""
            Text {
                objectName: "reportResult"
                Layout.fillWidth: true
                text: (report.failed ? qsTr("REPORT_FAILED").arg(report.result.substring(8))
                                     : qsTr("REPORT_WRITTEN").arg(report.result)) + tl.tr
                color: report.failed ? errorContent : secondaryText
                font.pointSize: Style.smallFontSize
                wrapMode: Text.WrapAnywhere
                Accessible.name: text
            }
            SecondaryButton {
                objectName: "showReportInFolder"
                visible: !report.failed
                text: qsTr("SHOW_IN_FOLDER") + tl.tr
                onClicked: api.open_in_explorer(report.result)
            }
        }
    }

    // ----- proxy
    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: Style.spacing
        implicitHeight: 1
        color: unfocusedUnderline
    }
    Text {
        text: qsTr("PROXY") + tl.tr
        color: primaryText
        font.pointSize: Style.fontSize
        font.bold: true
    }

    GridLayout {
        id: proxy
        readonly property var current: JSON.parse(api.get_proxy_settings() || "{}")
        readonly property var categories: ["None", "System", "Manual", "Automatic"]
        readonly property string category: categories[proxyType.currentIndex]
        Layout.fillWidth: true
        columns: 2
        columnSpacing: Style.spacing
        rowSpacing: Style.spacing

        Text {
            text: qsTr("PROXY_TYPE") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        ComboBox {
            id: proxyType
            objectName: "proxyType"
            Layout.fillWidth: true
            font.pointSize: Style.fontSize
            model: [qsTr("PROXY_NONE") + tl.tr, qsTr("PROXY_SYSTEM") + tl.tr,
                qsTr("PROXY_MANUAL") + tl.tr, qsTr("PROXY_AUTOMATIC") + tl.tr]
            currentIndex: Math.max(0, proxy.categories.indexOf(proxy.current.config))
            Accessible.name: qsTr("PROXY_TYPE") + tl.tr
        }

        Text {
            visible: proxy.category === "Manual"
            text: qsTr("PROXY_URL") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        TextField {
            id: proxyUrl
            objectName: "proxyUrl"
            visible: proxy.category === "Manual"
            Layout.fillWidth: true
            font.pointSize: Style.fontSize
            text: proxy.current.url || ""
            placeholderText: "http://proxy.example.com:3128"
            selectByMouse: true
            Accessible.name: qsTr("PROXY_URL") + tl.tr
        }

        Text {
            visible: proxy.category === "Automatic"
            text: qsTr("PROXY_PAC_URL") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        TextField {
            id: pacUrl
            objectName: "pacUrl"
            visible: proxy.category === "Automatic"
            Layout.fillWidth: true
            font.pointSize: Style.fontSize
            text: proxy.current.pac_url || ""
            placeholderText: "http://proxy.example.com/proxy.pac"
            selectByMouse: true
            Accessible.name: qsTr("PROXY_PAC_URL") + tl.tr
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        PrimaryButton {
            objectName: "proxyApply"
            text: qsTr("APPLY") + tl.tr
            // The bridge's message says how it went.
            onClicked: api.set_proxy_settings(proxy.category,
                proxy.category === "Manual" ? proxyUrl.text : "",
                proxy.category === "Automatic" ? pacUrl.text : "")
        }
    }
}
