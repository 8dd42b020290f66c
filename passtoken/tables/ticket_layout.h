// SPDX-License-Identifier: Apache-2.0
// Layout of the shared ticket table and of a ticket block.
//
// 32-bit builds keep the historical layout byte for byte: 64 slots of 20
// bytes with 32-bit address words. 64-bit builds widen the two address words
// to 8 bytes, with a word after the nonce to keep them aligned: 64 slots of 32
// bytes. That word holds the slot's place in the order of use (one more than
// the newest in the table when the slot was last used), so that slots used
// within the same second still have an order. All processes attached to one
// host are of one width.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int TICKET_SLOTS = 64;

// A layout without the order-of-use word has order == TICKET_NO_FIELD.
inline constexpr std::size_t TICKET_NO_FIELD = static_cast<std::size_t>(-1);

struct TicketLayout {
  std::size_t nonce, block, acee, delegation, last_use, slot_size, order;
};

inline constexpr TicketLayout TICKET_LAYOUT_32{0, 4, 8, 12, 16, 20, TICKET_NO_FIELD};
inline constexpr TicketLayout TICKET_LAYOUT_64{0, 8, 16, 24, 28, 32, 4};
inline constexpr TicketLayout TICKET_LAYOUT = sizeof(void*) == 4 ? TICKET_LAYOUT_32 : TICKET_LAYOUT_64;

inline constexpr std::size_t TICKET_TABLE_SIZE = TICKET_SLOTS * TICKET_LAYOUT.slot_size;  // 1280 or 2048

// TicketBlock: 8 bytes of named shared memory, "#<prefix>-Ticket-<slot>".
inline constexpr std::size_t TICKET_BLOCK_SLOT = 0;   // 32-bit slot index
inline constexpr std::size_t TICKET_BLOCK_NONCE = 4;  // copy of the slot's nonce
inline constexpr std::size_t TICKET_BLOCK_SIZE = 8;
