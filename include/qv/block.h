/* Sorted blocks: fixed-capacity arrays of tree entries kept in key order with
   a small unsorted tail, the operations on one block, the descent stack of a
   tree cursor, and the stored form of a block. */
#ifndef QV_BLOCK_H
#define QV_BLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/sbi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The message of an object value refused because another persistent
   structure already holds it (cursor status 1): appended to the machine's
   error message, it names the value's type and says how to store it all
   the same. The fail form sets `code` and the message. */
void qv_machine__msg_attached(qv_machine_t *machine, uint64_t value, uint32_t tag);
void qv_machine__fail_attached(qv_machine_t *machine, uint32_t code, uint64_t value, uint32_t tag);

/* Block life. */
qv_block_t *qv_block__new(uint8_t size_class);
void qv_block__free(qv_block_t *block, qv_machine_t *machine);
/* Doubles the payload of a block below the largest class; false, the block
   unchanged, when the larger payload cannot be allocated. */
bool qv_sbi_block__scale_up(qv_block_t *block);
void qv_block__marks(qv_block_t *block);
void qv_block__unmarks(qv_block_t *block, qv_sbi_cursor_t *cursor);

/* Entry changes. `scratch` is an entry array of at least `entries` entries. */
uint64_t qv_sbi_block__add(qv_sbi_cursor_t *cursor, qv_block_t *block, const qv_sbi_entry_t *entry,
                           qv_sbi_entry_t *scratch);
uint64_t qv_sbi_block__add_after(qv_sbi_cursor_t *cursor, qv_block_t *block, const qv_sbi_entry_t *entry,
                                 int32_t position, qv_sbi_entry_t *scratch);
uint64_t qv_sbi_block__add_value(qv_sbi_cursor_t *cursor, qv_block_t *block, const qv_sbi_entry_t *entry,
                                 qv_sbi_entry_t *scratch);
void qv_block__remove(qv_block_t *block, int32_t index);
void qv_sbi_block__remove_first(qv_block_t *block);
void qv_block__reorder(qv_block_t *block, qv_sbi_entry_t *scratch);

/* Lookups. */
int32_t qv_block__previous_or_equals_refs(const qv_block_t *block, uint64_t key);
int32_t qv_block__previous_or_equals_value(const qv_block_t *block, uint64_t key);
int32_t qv_block__next_or_equals_value(const qv_block_t *block, uint64_t key);
bool qv_sbi_block__exists(const qv_block_t *block, uint64_t key, int32_t *index);
uint64_t qv_block__first(const qv_block_t *block);
int32_t qv_block__last(const qv_block_t *block);

/* Object graphs owned by a block. */
bool qv_block__object_attach(qv_block_t *block, qv_object_t *object, qv_sbi_cursor_t *cursor);
void qv_block__object_detach(qv_block_t *block, qv_object_t *object, qv_sbi_cursor_t *cursor);

/* Diagnostics. */
void qv_block__print_debug(const qv_block_t *block);
bool qv_block__check(const qv_block_t *block);

/* Descent stack of a tree cursor. */
void qv_sbi_stack__init(qv_sbi_cursor_t *stack, qv_block_t *root);
void qv_sbi_stack__prepare(qv_sbi_cursor_t *stack, uint16_t position);
void qv_sbi_stack__pop(qv_sbi_cursor_t *stack, qv_sbi_cursor_t *cursor);

/* Stored form. `qv_block__save` appends the record of a block to a stream
   (a record that cannot be written whole marks the save failed, see
   qv_codec__save_failed);
   `qv_block__load` reads one record at the stream's cursor (the stream's
   `capacity` bounds the record) and returns a new block with reference count
   0, or null when the record is damaged (the reason is then in the machine's
   error message). */
void qv_block__save(qv_block_t *block, qv_buffer_t *stream, qv_sbi_cursor_t *cursor);
qv_block_t *qv_block__load(qv_buffer_t *stream, qv_machine_t *machine, uint64_t id);

#ifdef __cplusplus
}
#endif

#endif
