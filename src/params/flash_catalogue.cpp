// The flash parameter catalogue and its display tables, as constant data.
#include "params/flash_catalogue.h"

namespace {
// Holds the drive's parameters as one fixed table, with small side tables that give page titles,
// tag colours and English texts. The catalogue is the centre: its page and tag fields are keys
// into the title and style tables, and its group and name texts are keys into the English ones.
// These links are plain text, so changing a key in one table without the other breaks the match
// and no compiler error shows it. Numbers are resolved by find_flash_param, on which the parameter
// file reader relies for write permission and range. Nothing here changes at run time.
constexpr std::nullopt_t none = std::nullopt;
}  // namespace

// A writable entry must have both min and max, because read_param_file dereferences them once
// writable is true; read-only entries carry none. Risk is a flag of its own and does not follow
// from the tag: 0x0301 and 0x0302 are tagged as calibration results yet need the extra
// confirmation. The size is repeated in the header, so a new entry means raising both; a count
// larger than the list would leave blank entries with number 0. Some values are two views of one
// gain, as their names say: stiffness 0.5 in 0x0101 corresponds to Kp 50 in 0x0205.
const std::array<FlashParamCfg, 58> FLASH_PARAM_CATALOGUE = {{
    {"common", "常用运行限制", "电流限幅", 0x0103, "A", 0.0, 3.0, true, "高风险设置", true,
     "当前板上保存为2.0A；直接限制Iq和最大驱动能力，调大会增加发热和堵转风险。"},
    {"common", "转矩/直接电流包络", "连续Iq限制", 0x010C, "A", 0.3, 3.0, true, "用户设置",
     false,  // max: Build75 current ceiling
     "Build75可调上限3A；默认1.20A。峰值预算耗尽后降到此值，3A连续堵转尚未验证。"},
    {"common", "转矩/直接电流包络", "峰值Iq限制", 0x010D, "A", 0.3, 3.0, true, "高风险设置",
     true,  // max: Build75 current ceiling
     "Build75可调上限3A；默认1.80A，且不得低于连续Iq。高电流运动/温升尚未验证。"},
    {"common", "转矩/直接电流包络", "峰值允许时间", 0x010E, "s", 0.2, 3.0, true, "用户设置", false,
     "默认2秒；I²t累积跨越停止/重新启动，无法通过反复使能刷新峰值。"},
    {"common", "转矩/直接电流实时状态", "当前允许Iq", 0x0473, "A", none, none, false, "实时诊断",
     false, "当前经I²t、温度和母线电压降额后的限制。"},
    {"common", "转矩/直接电流实时状态", "I²t使用率", 0x0474, "%", none, none, false, "实时诊断",
     false, "100%时进入连续电流降额；低电流或停机后逐步恢复。"},
    {"common", "转矩/直接电流实时状态", "等效满峰值剩余", 0x0475, "s", none, none, false,
     "实时诊断", false, "以当前峰值电流连续输出时的等效剩余时间。"},
    {"common", "转矩/直接电流实时状态", "自动降额状态", 0x0476, "0/1", none, none, false,
     "实时诊断", false, "1=峰值额度已用完，当前限制到连续Iq。"},
    {"common", "常用运行限制", "输出轴速度限幅", 0x0104, "rad/s", 0.0, 100000.0, true, "用户设置",
     false, "减速器输出轴最高速度，不是实测能力。"},
    {"common", "常用运行限制", "输出轴加速度限幅", 0x0105, "rad/s²", 0.0, 100000.0, true,
     "用户设置", false, "越大启停越快，但机械冲击和瞬时电流也越大。"},
    {"common", "常用运行限制", "减速比", 0x0106, ":1", 0.001, 10000.0, true, "高风险设置", true,
     "决定电机端与输出端位置/速度换算；机构不变时不要修改。"},
    {"common", "位置手感（与专家增益联动）", "位置刚度（=位置环Kp÷100）", 0x0101, "", 0.0, 1.0,
     true, "用户设置", false, "与专家页位置环Kp联动；过大可能过冲、振动。"},
    {"common", "位置手感（与专家增益联动）", "阻尼（=速度环Kp÷2）", 0x0102, "", 0.0, 1.0, true,
     "用户设置", false, "与专家页速度环Kp联动；过大可能带来噪声和振动。"},
    {"common", "坐标零点", "减速器编码器零点偏移", 0x010A, "rad", -100000.0, 100000.0, true,
     "用户设置", false, "改变输出端位置坐标原点，不改变FOC换相。"},
    {"common", "坐标零点", "电机端编码器零点偏移", 0x010B, "turn", -1000000.0, 1000000.0, true,
     "用户设置", false, "改变电机端累计位置原点，不等于标定电角度零点。"},
    {"calibration", "铭牌与机型固定值", "额定电流提示", 0x0001, "A", none, none, false, "固定参数",
     false, "当前固件参数提示，不是本次标定测量值。"},
    {"calibration", "铭牌与机型固定值", "极对数提示", 0x0002, "", none, none, false, "固定参数",
     false, "机型配置值，不是本次标定自动识别值。"},
    {"calibration", "铭牌与机型固定值", "最高转速提示", 0x0003, "rad/s", none, none, false,
     "固定参数", false, "固件配置提示，不代表当前输出轴限速。"},
    {"calibration", "铭牌与机型固定值", "当前配置极对数", 0x0303, "", none, none, false, "固定参数",
     false, "Build56使用的固定极对数。"},
    {"calibration", "标定写入的电机参数", "相电阻", 0x0301, "Ω", 0.001, 20.0, true,
     "标定结果/可手改", true, "标定会重新测量并覆盖该值；正常不建议手工修改。"},
    {"calibration", "标定写入的电机参数", "相电感", 0x0302, "H", 1e-07, 0.1, true,
     "标定结果/可手改", true, "标定会重新测量并覆盖该值；正常不建议手工修改。"},
    {"calibration", "标定写入的电机参数", "标定诊断相电阻", 0x0320, "Ω", none, none, false,
     "标定结果", false, "当前Build56返回的已保存相电阻诊断值。"},
    {"calibration", "标定写入的电机参数", "标定诊断相电感", 0x0321, "H", none, none, false,
     "标定结果", false, "当前Build56返回的已保存相电感诊断值。"},
    {"calibration", "本次上电标定状态", "极对数诊断（当前配置）", 0x0322, "", none, none, false,
     "固定参数", false, "Build56这一项仍返回当前配置值，不是真正的自动极对数识别。"},
    {"calibration", "本次上电标定状态", "本次上电完成标志（完成=127）", 0x0324, "", none, none,
     false, "本次运行", false, "127只表示本次运行完成，不是精度评分；断电重启后变0属正常。"},
    {"expert", "控制增益（停机可调）", "电流环 Kp", 0x0201, "", 0.01, 2.0, true, "高风险设置", true,
     "FOC内环核心参数；改错可能振荡、发热或过流。"},
    {"expert", "控制增益（停机可调）", "电流环 Ki", 0x0202, "", 10.0, 12000.0, true, "高风险设置",
     true, "FOC内环核心参数；Build56标定后使用2240。"},
    {"expert", "控制增益（停机可调）", "速度环 Kp（=阻尼×2）", 0x0203, "", 0.0, 0.1, true,
     "高风险设置", true, "与常用页阻尼联动；过大可能振动，过小响应偏软。"},
    {"expert", "控制增益（停机可调）", "速度环 Ki", 0x0204, "", 0.0, 1.0, true, "高风险设置", true,
     "用于消除稳态速度误差；过大可能振荡和积分饱和。"},
    {"expert", "控制增益（停机可调）", "位置环 Kp（=刚度×100）", 0x0205, "", 0.0, 200.0, true,
     "高风险设置", true, "与常用页刚度联动；过大可能过冲、振动和机械冲击。"},
    {"expert", "控制增益（停机可调）", "高速电流环带宽倍率", 0x0206, "倍", 0.5, 2.5, true,
     "高风险设置", true, "1.0保持默认增益；仅在高速电流跟踪测试时调整。"},
    {"expert", "低速摩擦辅助", "dither 幅值", 0x0108, "A", 0.0, 100.0, true, "高风险设置", true,
     "位置模式近目标时叠加微小电流克服静摩擦；会增加噪声、抖动和发热。"},
    {"reserved", "Build56已保存但当前控制未启用", "抗齿槽开关", 0x0107, "0/1", 0.0, 1.0, true,
     "未启用", false, "Build56可读写和保存，但当前控制代码未使用。"},
    {"reserved", "Build56已保存但当前控制未启用", "破转助推", 0x0109, "", 0.0, 1.0, true, "未启用",
     false, "Build56可读写和保存，但当前控制代码未使用。"},
    {"reserved", "Build56已保存但当前控制未启用", "换向频率系数", 0x0207, "", none, none, false,
     "未启用", false, "协议保留项，Build56未启用。"},
    {"reserved", "模型预留（不是实测值）", "磁链", 0x0304, "Wb", none, none, false, "模型占位",
     false, "Build56标定不辨识磁链；为0时输出轴转矩估算不可用。"},
    {"reserved", "模型预留（不是实测值）", "转动惯量", 0x0305, "kg·m²", none, none, false,
     "模型占位", false, "当前是默认模型值，不是标定实测值。"},
    {"reserved", "模型预留（不是实测值）", "库仑摩擦", 0x0306, "Nm", none, none, false, "模型占位",
     false, "Build56尚未进行机械摩擦辨识。"},
    {"reserved", "模型预留（不是实测值）", "粘滞摩擦", 0x0307, "", none, none, false, "模型占位",
     false, "Build56尚未进行机械摩擦辨识。"},
    {"reserved", "模型预留（不是实测值）", "破转转矩", 0x0311, "Nm", none, none, false, "模型占位",
     false, "Build56尚未进行破转转矩辨识。"},
    {"reserved", "限幅只读镜像", "包络最大速度", 0x030F, "rad/s", none, none, false, "限幅镜像",
     false, "是当前输出轴速度限幅的只读镜像，不是实测极限。"},
    {"reserved", "限幅只读镜像", "包络最大加速度", 0x0310, "rad/s²", none, none, false, "限幅镜像",
     false, "是当前输出轴加速度限幅的只读镜像，不是实测极限。"},
    {"calibration", "本次校准运动", "编码器运动误差", 0x0323, "%", none, none, false, "本次运行",
     false, "方向识别时实测位移与固定5极对预期位移的误差。"},
    {"calibration", "本次校准安全", "最低母线电压", 0x0325, "V", none, none, false, "本次运行",
     false, "本次校准中的最低电压；断电后清零。"},
    {"calibration", "本次校准运动", "电机正向累计", 0x0326, "turn", none, none, false, "本次运行",
     false, "编码器零点校准正反向轨迹累计，不含方向探测。"},
    {"calibration", "本次校准运动", "电机反向累计", 0x0327, "turn", none, none, false, "本次运行",
     false, "编码器零点校准正反向轨迹累计，不含方向探测。"},
    {"calibration", "本次校准运动", "电机净位移", 0x0328, "turn", none, none, false, "本次运行",
     false, "零点校准往返后的电机端净位移。"},
    {"calibration", "本次校准运动", "电机最大行程", 0x0329, "turn", none, none, false, "本次运行",
     false, "零点校准期间相对于起点的最大电机端位移。"},
    {"calibration", "本次校准运动", "较大方向累计占比", 0x032A, "%", none, none, false, "本次运行",
     false, "往返运动正反累计中较大一侧所占比例；理想往返接近50%，不是校准质量评分。"},
    {"calibration", "本次校准减速器", "输出端折算电机位移", 0x032B, "turn", none, none, false,
     "本次运行", false, "仅用正向一圈的输出编码器位移乘当前减速比；含齿隙和采样误差。"},
    {"calibration", "本次校准减速器", "正向双编码器差异", 0x032C, "%", none, none, false,
     "本次运行", false, "正向一圈电机位移与输出端折算值的差异；仅诊断，不自动修改减速比。"},
    {"calibration", "本次校准编码器", "正反向角差均值", 0x032D, "count", none, none, false,
     "本次运行", false,
     "同一指令角度正反向采样差值；包含转子滞后、摩擦及编码器误差，不是纯编码器精度。"},
    {"calibration", "本次校准编码器", "正反向角差最大值", 0x032E, "count", none, none, false,
     "本次运行", false, "同一指令角度正反向采样最大差值；仅诊断。"},
    {"calibration", "本次校准安全", "电流零点最大波动", 0x032F, "ADC count", none, none, false,
     "本次运行", false, "三相零电流样本各自极差的最大值；不是电流传感器增益校准。"},
    {"calibration", "本次校准温度", "开始时 MCU 温度", 0x0330, "°C", none, none, false, "本次运行",
     false, "芯片温度，不是绕组温度。"},
    {"calibration", "本次校准温度", "停止时 MCU 温度缓存", 0x0331, "°C", none, none, false,
     "本次运行", false,
     "校准期间温度ADC暂停，通常与开始值相同；不能据此计算温升。请看退出校准后的状态温度。"},
    {"calibration", "本次校准运动", "极对数估算值", 0x0332, "", none, none, false, "本次运行",
     false, "由方向探测行程推算；固件仍固定采用配置的5极对。"},
    {"calibration", "本次校准减速器", "输出编码器数据有效", 0x0333, "0/1", none, none, false,
     "本次运行", false, "0时输出端折算位移和差异均不可用。"},
}};

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed; read_param_file keeps such pointers in its values. The argument has 16 bits, so a wider
// number must be checked before the cast: 0x10103 would be cut to 0x0103 and find the current
// limit. The reader therefore rejects numbers above 0xFFFF first.
const FlashParamCfg* find_flash_param(uint16_t number) {
    // The table is in display order, not sorted by number, so a binary search would miss entries.
    // 0x0106, for example, is found at the eleventh entry, after 0x0473 to 0x0476. Numbers are
    // unique in the table; if one were entered twice, the first entry would win and the second
    // could not be reached from here.
    for (const auto& cfg : FLASH_PARAM_CATALOGUE)
        if (cfg.number == number) return &cfg;
    // An unknown number is an ordinary outcome, not an error: read_param_file keeps such an entry
    // in the file's list but does not offer it as a value to write. Callers must test for null
    // before reading any field.
    return nullptr;
}

// Each key must equal the page text used in the catalogue, where all entries use one of these
// four. A page's entries are not in one block: calibration has ten before the expert entries and
// sixteen more after the reserved ones, so a page is gathered by going through the whole
// catalogue.
const std::array<FlashPageTitle, 4> FLASH_PAGE_TITLES = {{
    {"common", "常用设置", "Common Settings"},
    {"calibration", "标定与机型", "Calibration & Motor"},
    {"expert", "专家调参", "Expert Tuning"},
    {"reserved", "预留诊断", "Reserved Diagnostics"},
}};

// Tags must be compared whole, because one is the beginning of another: 标定结果 and 标定结果/可手改 have
// separate rows with different English texts. The closing semicolon of each style is needed, since
// further properties follow it inside the QLabel rule. Several tags share colours on purpose of
// grouping alone, so a colour does not identify a tag.
const std::array<FlashTagStyle, 10> FLASH_TAG_STYLES = {{
    {"用户设置", "User setting", "background:#eaf2ff;color:#1f5f9f;"},
    {"高风险设置", "High-risk setting", "background:#fff0df;color:#9a4b00;"},
    {"固定参数", "Fixed", "background:#eceff3;color:#555;"},
    {"标定结果/可手改", "Calibrated / editable", "background:#e8f7eb;color:#176b33;"},
    {"标定结果", "Calibrated", "background:#e8f7eb;color:#176b33;"},
    {"本次运行", "This session", "background:#e8f7eb;color:#176b33;"},
    {"未启用", "Inactive", "background:#fff3e5;color:#9a4b00;"},
    {"模型占位", "Model placeholder", "background:#fff3e5;color:#9a4b00;"},
    {"限幅镜像", "Limit mirror", "background:#eef5ff;color:#355f8a;"},
    {"预留诊断", "Reserved Diagnostics", "background:#f2f2f2;color:#777;"},
}};

// The left text must match the catalogue's group exactly, including the full-width brackets. Not
// every group has a pair, 控制增益（停机可调） being one without, so a lookup has to allow for no match.
// Renaming a group in the catalogue means renaming it here too.
const std::array<FlashTextPair, 10> FLASH_GROUP_ENGLISH = {{
    {"常用运行限制", "Common Motion Limits"},
    {"位置手感（与专家增益联动）", "Position Feel (linked to expert gains)"},
    {"坐标零点", "Coordinate Zeroes"},
    {"铭牌与机型固定值", "Nameplate & Fixed Motor Data"},
    {"标定写入的电机参数", "Calibration-written Motor Data"},
    {"本次上电标定状态", "Calibration State This Power Cycle"},
    {"低速摩擦辅助", "Low-speed Friction Assist"},
    {"Build56已保存但当前控制未启用", "Stored by Build56 but Not Active"},
    {"模型预留（不是实测值）", "Model Placeholders (not measured)"},
    {"限幅只读镜像", "Read-only Limit Mirrors"},
}};

// Keyed by the catalogue's name; the number after each row is only a comment and takes no part in
// matching. Names from PARAM_DEFS do not always serve as keys: 0x0307 is 粘滞摩擦 here but 粘性摩擦 there.
// Names such as 连续Iq限制 have no pair, so a lookup must allow for that. Saved parameter files do not
// depend on these texts, because their entries are resolved by number.
const std::array<FlashTextPair, 22> FLASH_NAME_ENGLISH = {{
    {"电流限幅", "Current limit"},                            // 0x0103
    {"减速比", "Gear ratio"},                                 // 0x0106
    {"减速器编码器零点偏移", "Gearbox encoder zero offset"},  // 0x010A
    {"电机端编码器零点偏移", "Motor encoder zero offset"},    // 0x010B
    {"极对数提示", "Pole-pair hint"},                         // 0x0002
    {"最高转速提示", "Maximum speed hint"},                   // 0x0003
    {"相电阻", "Phase resistance"},                           // 0x0301
    {"相电感", "Phase inductance"},                           // 0x0302
    {"电流环 Kp", "Current-loop Kp"},                         // 0x0201
    {"电流环 Ki", "Current-loop Ki"},                         // 0x0202
    {"速度环 Ki", "Velocity-loop Ki"},                        // 0x0204
    {"dither 幅值", "Dither amplitude"},                      // 0x0108
    {"抗齿槽开关", "Anti-cogging enable"},                    // 0x0107
    {"破转助推", "Breakaway boost"},                          // 0x0109
    {"换向频率系数", "Commutation frequency factor"},         // 0x0207
    {"磁链", "Flux linkage"},                                 // 0x0304
    {"转动惯量", "Rotor inertia"},                            // 0x0305
    {"库仑摩擦", "Coulomb friction"},                         // 0x0306
    {"粘滞摩擦", "Viscous friction"},                         // 0x0307
    {"破转转矩", "Breakaway torque"},                         // 0x0311
    {"包络最大速度", "Envelope maximum velocity"},            // 0x030F
    {"包络最大加速度", "Envelope maximum acceleration"},      // 0x0310
}};
