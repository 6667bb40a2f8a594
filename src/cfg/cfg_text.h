// Text tables: multi-language texts, the text keys that point at them, the
// two tables of keyed texts and the error-code table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cfg/cfg_entry.h"

namespace cfg {

struct CfgTextI18nEntry : CfgEntry {
  uint32_t I18nID = 0;
  std::string ZH, EN, ZH_TW, JA, KO;
};

struct TextEntry : CfgEntry {
  std::string IDStr;
  EntryPtr<CfgTextI18nEntry> i18n_Cfg;  // null when the id has no row

  // Language index of the wire enumeration: 0, 2, 3 and 5 have their own
  // column, every other index reads the English one.
  std::string GetTextByLang(uint32_t language) const;
};

// The same for a text that may be missing (gives the empty text).
std::string GetTextByLang(const EntryPtr<TextEntry>& text, uint32_t language);

// The language the login server renders operations replies and ban notices
// in (0, Simplified Chinese; nothing changes it).
inline int32_t OpsLanguageType = 0;

// The shared entry of every empty text key.
const EntryPtr<TextEntry>& EmptyText();

class TextI18nCollection : public IDataItem {
 public:
  EntryMap<uint32_t, CfgTextI18nEntry> CfgTextI18nMap;

  EntryPtr<CfgTextI18nEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc&) const override {}
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(CfgTextI18nMap); }
  std::string_view TableName() const override { return "text_i18n"; }
};

class TextCollection : public IDataItem {
 public:
  EntryMap<std::string, TextEntry> CfgTextMap;

  // The empty key gives EmptyText() silently; an unknown key logs an error
  // and gives null.
  EntryPtr<TextEntry> GetByIDString(std::string_view key) const;

  void DoCheck(const DataStc&) const override {}
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(CfgTextMap); }
  std::string_view TableName() const override { return "text"; }
};

struct TextInfoEntry : CfgEntry {
  uint32_t Id = 0;
  EntryPtr<TextEntry> Text;
};
using TopTipEntry = TextInfoEntry;

// Keyed texts: text_info.csv and top_tip.csv share one form.
class KeyedTextCollection : public IDataItem {
 public:
  KeyedTextCollection(std::string_view table, std::string_view missText)
      : table_(table), miss_(missText) {}
  EntryMap<uint32_t, TextInfoEntry> Map;

  EntryPtr<TextInfoEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc&) const override {}
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(Map); }
  std::string_view TableName() const override { return table_; }

 private:
  std::string_view table_;
  std::string_view miss_;
};

class TextInfoCollection : public KeyedTextCollection {
 public:
  TextInfoCollection()
      : KeyedTextCollection("text_info", "text info config item (id: {}) not found") {}
};

class TopTipCollection : public KeyedTextCollection {
 public:
  TopTipCollection()
      : KeyedTextCollection("top_tip", "initial top tip config item (id: {}) not found") {}
};

// An error code's player text; no dirty flag (holders never keep one).
struct ErrorCodeCfgItem {
  uint32_t ID = 0;
  EntryPtr<TextEntry> MsgCfg;
};

class ErrorCodeCollection : public IDataItem {
 public:
  std::unordered_map<uint32_t, std::shared_ptr<const ErrorCodeCfgItem>> ErrorCodeMap;

  std::shared_ptr<const ErrorCodeCfgItem> GetErrorCode(uint32_t id) const;
  // For log lines: the English text, or "error not found <id>"; logs nothing.
  std::string GetErrorCodeStrById(uint32_t id) const;

  void DoCheck(const DataStc&) const override {}
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override {}
  std::string_view TableName() const override { return "error_code"; }
};

}  // namespace cfg
