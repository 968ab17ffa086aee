// The beginnings of error texts that the window's error router sorts by. Whoever produces such
// an error starts its text with the constant, so the router and the producers cannot drift.
#pragma once

#include <array>
#include <string_view>

// A failed transmit; the connection stays up and the text goes to the result line.
inline constexpr std::string_view ERR_SEND_FAILED = "发送异常";

// Local file failures: shown in a box, the connection is kept.
inline constexpr std::string_view ERR_FRAME_LOG_WRITE = "CAN报文日志写入失败";
inline constexpr std::string_view ERR_WAVE_LOG_WRITE = "波形日志写入失败";
inline constexpr std::string_view ERR_LOG_WRITE = "日志写入失败";  // in both of the above
inline constexpr std::string_view ERR_EXPORT_FRAMES = "导出CAN表格失败";
inline constexpr std::string_view ERR_EXPORT_WAVE = "导出波形失败";
inline constexpr std::string_view ERR_CREATE_FRAME_LOG = "无法创建CAN报文日志";
inline constexpr std::string_view ERR_CREATE_WAVE_LOG = "无法创建波形日志";
inline constexpr std::string_view ERR_OPEN_LOG_DIR = "无法打开日志目录";
inline constexpr std::string_view ERR_CREATE_DIAG_LOG = "无法创建诊断参数日志";
inline constexpr std::string_view ERR_CREATE_RECORD_DIR = "无法创建完整测试记录目录";
inline constexpr std::string_view ERR_OPEN_RECORD_DIR = "无法打开本次记录目录";
inline constexpr std::string_view ERR_EXPORT_CALIBRATION = "导出校准报告失败";

// An error text containing any of these is a local file failure.
inline constexpr std::array<std::string_view, 10> FILE_FAILURE_MARKERS = {
    ERR_LOG_WRITE,       ERR_EXPORT_FRAMES,      ERR_EXPORT_WAVE,     ERR_CREATE_FRAME_LOG,
    ERR_CREATE_WAVE_LOG, ERR_OPEN_LOG_DIR,       ERR_CREATE_DIAG_LOG, ERR_CREATE_RECORD_DIR,
    ERR_OPEN_RECORD_DIR, ERR_EXPORT_CALIBRATION,
};
