#pragma once

// Dispatch ids of the members every device class has.
namespace kavlet::CommonIds {
inline constexpr int SerialNumber = 513;
inline constexpr int DeviceName = 514;
inline constexpr int IsAttached = 516;
inline constexpr int DeviceVersion = 517;
inline constexpr int Open = 519;
inline constexpr int Close = 522;
inline constexpr int SetOpenFlag = 531;
} // namespace kavlet::CommonIds
