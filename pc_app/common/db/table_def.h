// The machinery that turns one column list per table into its packed row record,
// its descriptor and its layout checks, so that a table is written down once.
//
// A column list is a macro QX_COLUMNS_<TABLE>(COL, R) that calls
//     COL(R, name, kind, offset, size, flags)
// once per column in table order, where kind is INTEGER, TEXT, TIMESTAMP or PWD and
// flags is NONE, PK, PK_AI or UNIQUE. R is passed through untouched (the record type
// for the per-column checks). A table list calls TAB(record, table, type, row_size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/db/db_types.h"

// Flag sets as they appear in the column lists.
inline constexpr uint32_t QX_COLUMN_FLAGS_NONE = 0;
inline constexpr uint32_t QX_COLUMN_FLAGS_PK = COLUMN_FLAG_PRIMARY_KEY;
inline constexpr uint32_t QX_COLUMN_FLAGS_PK_AI = COLUMN_FLAG_PRIMARY_KEY | COLUMN_FLAG_AUTOINCREMENT;
inline constexpr uint32_t QX_COLUMN_FLAGS_UNIQUE = COLUMN_FLAG_UNIQUE;

// The member type of a column of a given kind and size.
template <int32_t Kind, int32_t Size>
struct QX_COLUMN_MEMBER;
template <int32_t Size>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_TEXT, Size> {
  using type = char[Size];
};
template <int32_t Size>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_PWD, Size> {
  using type = char[Size];
};
template <>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_INTEGER, 1> {
  using type = int8_t;
};
template <>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_INTEGER, 2> {
  using type = int16_t;
};
template <>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_INTEGER, 4> {
  using type = int32_t;
};
template <>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_INTEGER, 8> {
  using type = int64_t;
};
template <>
struct QX_COLUMN_MEMBER<COLUMN_TYPE_TIMESTAMP, 4> {
  using type = int32_t;
};

// Compile-time facts of a row record: its TABLE_TYPE and row size.
// Example: tables_by_type(TABLE_TRAITS<TASK>::type), TABLE_TRAITS<TASK>::row_size.
template <class Record>
struct TABLE_TRAITS;

#define QX_RECORD_MEMBER(R, name, kind, offset, size, flags) \
  typename QX_COLUMN_MEMBER<COLUMN_TYPE_##kind, size>::type name;

// Defines the packed record (u32 `size` then every column) and its traits; the
// caller brackets a run of these with #pragma pack(push, 1) / pop.
#define QX_DEFINE_RECORD(REC, TABLE, TYPE, ROW_SIZE)               \
  struct REC {                                                     \
    uint32_t size; /* the record's own size; not a column */       \
    QX_COLUMNS_##TABLE(QX_RECORD_MEMBER, REC)                      \
  };                                                               \
  static_assert(sizeof(REC) == (ROW_SIZE), "row size of " #TABLE); \
  template <>                                                      \
  struct TABLE_TRAITS<REC> {                                       \
    static constexpr int32_t type = (TYPE);                        \
    static constexpr int32_t row_size = (ROW_SIZE);                \
  };
