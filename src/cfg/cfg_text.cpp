/*
 * Loads the text tables and looks their rows up by id or key. A text key links to a multi-language
 * row, and keyed texts and error codes link to text keys. Each loader resolves its links while it
 * runs, so the multi-language table must be filled before the text keys, and those before the
 * tables that use them. A broken link does not drop the row that holds it; its text later reads as
 * empty.
 */
#include "cfg/cfg_text.h"

#include <fmt/format.h>

#include "cfg/cfg_data.h"
#include "cfg/cfg_load.h"
#include "server_kit/xlog.h"

namespace cfg {
namespace {

// Designers write a line break as backslash-n.
std::string WithLineBreaks(const std::string& cell) {
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    // The bound check keeps a lone backslash at the end of the cell. The four characters a,
    // backslash, n, b become three: a, line break, b. Other backslash pairs pass through
    // unchanged.
    if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(cell[i]);
    }
  }
  return out;
}

}  // namespace

std::string TextEntry::GetTextByLang(uint32_t language) const {
  // A missing translation row gives an empty string, and a blank cell in the chosen column is
  // returned as it is; neither falls back to English.
  if (IDStr.empty() || !i18n_Cfg) return {};
  switch (language) {
    case 0:
      return i18n_Cfg->ZH;
    case 2:
      return i18n_Cfg->ZH_TW;
    case 3:
      return i18n_Cfg->JA;
    case 5:
      return i18n_Cfg->KO;
    default:
      return i18n_Cfg->EN;
  }
}

std::string GetTextByLang(const EntryPtr<TextEntry>& text, uint32_t language) {
  return text ? text->GetTextByLang(language) : std::string();
}

// Sits in no table map, so SetDirty never reaches it, and callers can recognise it by comparing
// pointers.
const EntryPtr<TextEntry>& EmptyText() {
  static const EntryPtr<TextEntry> empty = std::make_shared<const TextEntry>();
  return empty;
}

EntryPtr<CfgTextI18nEntry> TextI18nCollection::Get(uint32_t id) const {
  auto it = CfgTextI18nMap.find(id);
  if (it == CfgTextI18nMap.end()) {
    xlog::Error("GetTextI18nItem id not found", id);
    return nullptr;
  }
  return it->second;
}

void TextI18nCollection::DoInitStep1(const DataStc& data) {
  // Clearing first keeps rows that have left the file from surviving another load.
  CfgTextI18nMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<CfgTextI18nEntry>();
    e->I18nID = QueryNum<uint32_t>(t, row, "i18n_ID");
    e->ZH = WithLineBreaks(GetCell(t, row, "zh"));
    e->EN = WithLineBreaks(GetCell(t, row, "en"));
    e->ZH_TW = WithLineBreaks(GetCell(t, row, "zh_tw"));
    e->JA = WithLineBreaks(GetCell(t, row, "ja"));
    e->KO = WithLineBreaks(GetCell(t, row, "ko"));
    CfgTextI18nMap[e->I18nID] = std::move(e);
  });
}

EntryPtr<TextEntry> TextCollection::GetByIDString(std::string_view key) const {
  if (key.empty()) return EmptyText();
  auto it = CfgTextMap.find(std::string(key));
  if (it == CfgTextMap.end()) {
    xlog::Error("GetText not found", key);
    return nullptr;
  }
  return it->second;
}

void TextCollection::DoInitStep1(const DataStc& data) {
  CfgTextMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<TextEntry>();
    e->IDStr = GetCell(t, row, "text_ID");
    // An id without a row logs an error in Get and leaves the link null, but the key is still
    // stored and can be found.
    e->i18n_Cfg = data.TextI18n.Get(QueryNum<uint32_t>(t, row, "i18n_ID"));
    CfgTextMap[e->IDStr] = std::move(e);
  });
}

EntryPtr<TextInfoEntry> KeyedTextCollection::Get(uint32_t id) const {
  auto it = Map.find(id);
  if (it == Map.end()) {
    // The pattern is a member and not a compile-time constant, hence fmt::runtime. It is only
    // viewed, so the text given to the constructor must outlive the collection.
    xlog::Error(fmt::format(fmt::runtime(miss_), id));
    return nullptr;
  }
  return it->second;
}

void KeyedTextCollection::DoInitStep1(const DataStc& data) {
  Map = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<TextInfoEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->Text = data.Text.GetByIDString(GetCell(t, row, "text"));
    Map[e->Id] = std::move(e);
  });
}

std::shared_ptr<const ErrorCodeCfgItem> ErrorCodeCollection::GetErrorCode(uint32_t id) const {
  auto it = ErrorCodeMap.find(id);
  if (it == ErrorCodeMap.end()) {
    xlog::Error("GetErrorCode not found", id);
    return nullptr;
  }
  return it->second;
}

std::string ErrorCodeCollection::GetErrorCodeStrById(uint32_t id) const {
  auto it = ErrorCodeMap.find(id);
  if (it == ErrorCodeMap.end()) return fmt::format("error not found {}", id);
  // Index 1 reaches English through the default branch. A known code with a missing text gives an
  // empty string here, unlike an unknown code.
  return GetTextByLang(it->second->MsgCfg, 1);
}

void ErrorCodeCollection::DoInitStep1(const DataStc& data) {
  ErrorCodeMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<ErrorCodeCfgItem>();
    e->ID = QueryNum<uint32_t>(t, row, "ID");
    e->MsgCfg = data.Text.GetByIDString(GetCell(t, row, "msg"));
    // std::move is only a cast: e still holds the row when its ID is read as the key, and is
    // emptied by the assignment itself.
    ErrorCodeMap[e->ID] = std::move(e);
  });
}

}  // namespace cfg
