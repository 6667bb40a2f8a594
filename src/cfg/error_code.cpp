/*
 * Makes the numeric game codes usable as std::error_code and turns such errors back into numbers.
 * One table pairs the codes with developer texts; the error category reads its messages from it,
 * and the reverse map is built from it. Category and map are created on first use and then only
 * read. An error converts back only if it was made with ErrorCategory() and its code has a row in
 * the table.
 */
#include "cfg/error_code.h"

#include <string>
#include <string_view>

namespace cfg {
namespace {

// The text only views its characters, so rows must be given string literals or other storage that
// outlives the table.
struct CodeText {
  int32_t code;
  std::string_view text;  // developer text, empty when there is none
};

// Each code may appear once: both the message scan and the map keep the first row and would ignore
// a repeat. A row with an empty text still matters, because it puts its code into the map. These
// are developer texts; the ones for players come from the error_code table.
constexpr CodeText kCodes[] = {
    {E_200, ""},
    {E_500, "系统错误"},
    {E_501, "配表错误"},
    {E_502, "地图配置错误"},
    {E_505, "数据非法"},
    {E_510, "消息发送太过频繁"},
    {E_511, "RpcToken不匹配"},
    {E_512, "您所在的区域无法提供服务"},
    {E_520, "未满足条件"},
    {E_521, "Coming Soon"},
    {E_550, "参数错误"},
    {E_551, "未定义"},
    {E_552, "权限不足"},
    {E_553, "功能未开放"},
    {E_554, "协议为空"},
    {E_555, "数据已使用"},
    {E_556, "账号过长"},
    {E_560, "请求超时 请重试"},
    {E_561, "文本包含违规内容"},
    {E_562, "文本包含疑似违规内容"},
    {E_1001, "密码错误"},
    {E_1002, "帐号在其它地方登入"},
    {E_1003, "当前处于登入状态"},
    {E_1004, "未登入"},
    {E_1005, "该帐号名已被注册"},
    {E_1006, "密码格式错误"},
    {E_1007, "地址非法"},
    {E_1008, "未绑定钱包"},
    {E_1009, "钱包已存在"},
    {E_1010, "帐号不存在"},
    {E_1011, "登陆信息过期，请重新生成登录码"},
    {E_1012, "登陆信息验证失败"},
    {E_1013, "当前服务器在线人数已满"},
    {E_1014, "你的账号已经被封禁，请联系客服或者游戏管理员"},
    {E_1015, "兑换码无效"},
    {E_1016, "未找到关服公告"},
    {E_1017, "该服务器已爆满，请选择其他服务器"},
    {E_1018, "该账号已被永久封禁"},
    {E_1019, "账号已经存在其它服务器中"},
    {E_1060, "版本不符"},
    {E_1061, "服务器不存在"},
    {E_1062, "服务器维护中"},
    {E_1063, "请阅读并同意隐私政策"},
    {E_1075, "无效的邀请码"},
    {E_1076, "邀请码已过期"},
    {E_1077, "邀请码次数不足"},
    {E_1078, "该钱包已被其他账户绑定"},
    {E_1079, "已经执行过该操作"},
    {E_1080, "登入信息错误"},
    {E_1085, "请下载最新的版本"},
    {E_1090, "已预约"},
    {E_1100, "资源不足"},
    {E_1101, "资源不存在"},
    {E_1102, "燃料不足"},
    {E_1103, "数量超过上限"},
    {E_1104, ""},
    {E_1105, ""},
    {E_1106, ""},
    {E_1107, ""},
    {E_1108, ""},
    {E_1109, "用户名已存在"},
    {E_1110, "名字过长"},
    {E_1111, "状态错误"},
    {E_1112, ""},
    {E_1113, ""},
    {E_1114, ""},
    {E_1200, "物品数量不足"},
    {E_1201, "物品未找到"},
    {E_1202, "物品已经被锁定"},
    {E_1203, "数量超过上限"},
    {E_1204, "装备耐久不足"},
    {E_1300, "骰子次数不足"},
    {E_1301, "关卡已完成"},
    {E_1302, "关卡未完成"},
    {E_1303, "没有新的关卡"},
    {E_1304, "建筑不存在"},
    {E_1305, "建筑无法升级"},
    {E_1306, "建筑升级顺序错误"},
    {E_1307, "建筑升级规则错误"},
    {E_1308, ""},
    {E_1309, ""},
    {E_1310, ""},
    {E_1311, ""},
    {E_1312, ""},
    {E_1313, ""},
    {E_1314, ""},
    {E_1315, "事件状态错误"},
    {E_1316, "事件未完成"},
    {E_1317, ""},
    {E_1318, ""},
    {E_1319, ""},
    {E_1320, ""},
    {E_1350, "请先获得一直猫咪"},
    {E_1351, "猫咪未找到"},
    {E_1352, "猫咪无法升级"},
    {E_1353, "猫咪无法进阶"},
    {E_1354, "猫咪正在使用中"},
    {E_1355, "材料猫不符合要求"},
    {E_1356, "奖励不存在"},
    {E_1357, "材料猫过多"},
    {E_1358, "材料猫过少"},
    {E_1359, ""},
    {E_1360, ""},
    {E_1400, "任务不存在"},
    {E_1401, "任务状态错误"},
    {E_1402, "任务还未完成"},
    {E_1403, ""},
    {E_1404, ""},
    {E_1405, ""},
    {E_1406, ""},
    {E_1500, "购买次数达到上限"},
    {E_1501, ""},
    {E_1502, ""},
    {E_1503, ""},
    {E_1504, ""},
    {E_1505, ""},
};

// Holds no state of its own; what identifies it is the address of its single instance.
class GameErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "game"; }
  std::string message(int code) const override {
    for (const auto& c : kCodes) {
      if (c.code == code) return std::to_string(code) + " " + std::string(c.text);
    }
    // An unknown code gives the same form as a row with an empty text, number and trailing space,
    // so the message alone does not tell the two apart.
    return std::to_string(code) + " ";
  }
};

}  // namespace

// Categories compare by address, so every game error has to use this one object. As a
// function-local static it exists from the first call, even when that comes from the
// initialisation of a global in another source file.
const std::error_category& ErrorCategory() {
  static const GameErrorCategory category;
  return category;
}

const std::unordered_map<std::error_code, int32_t>& errorToCodeMap() {
  // The lambda runs once, on the first call, even if several threads arrive together; afterwards
  // the map is const.
  static const std::unordered_map<std::error_code, int32_t> map = [] {
    std::unordered_map<std::error_code, int32_t> m;
    // The key is number and category together, so 9001351 in the generic category does not match
    // the entry for 9001351 here.
    for (const auto& c : kCodes) m.emplace(std::error_code(c.code, ErrorCategory()), c.code);
    return m;
  }();
  return map;
}

// An empty result covers errors of other categories, codes without a row and the default
// error_code that means success, so callers must tell success apart themselves.
std::optional<int32_t> ErrorToCode(const std::error_code& err) {
  const auto& map = errorToCodeMap();
  auto it = map.find(err);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace cfg
