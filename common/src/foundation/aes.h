#pragma once
// Rijndael block cipher with 16, 24 or 32-byte keys and blocks (AES when the
// block is 16 bytes), over whole buffers in ECB, CBC or full-block CFB mode.
//
// The running chain is shared by `encrypt` and `decrypt` of one object and
// carries from call to call until `set_key` is given an IV. With
// `fixed_chain` set, every call starts from the IV and the object is only
// read, so one keyed object may then serve several threads at once: a caller
// keeps it (key schedules included) for as long as the key lasts.

#include <cstddef>
#include <cstdint>

enum aesMode : int32_t {
    AES_MODE_ECB = 0, // any value other than CBC and CFB
    AES_MODE_CBC = 1,
    AES_MODE_CFB = 2,
};

class aes {
public:
    static constexpr int MAX_BLOCK = 32;
    static constexpr int MAX_ROUNDS = 14;

    aes();
    virtual ~aes();

    // Key and block length: 16, 24 or 32. Any other length changes nothing
    // and gives false. A null iv keeps the running chain (also across the new
    // key); a null key only sets the chain and keeps the present schedule.
    bool set_key(const uint8_t *key, const uint8_t *iv, uint32_t key_length, int32_t block_length);

    // Whole blocks only: false, with out untouched, when the object has no
    // key or the length is not a multiple of the block length. in may equal
    // out in every mode.
    bool encrypt(const uint8_t *in, uint8_t *out, uint64_t length, int32_t mode);
    bool decrypt(const uint8_t *in, uint8_t *out, uint64_t length, int32_t mode);

    // CBC encryption of `count` separate buffers in place, each as
    // encrypt(buffer, buffer, length, AES_MODE_CBC) would leave it. With
    // `fixed_chain` set each starts from the IV and, on the AES instructions,
    // several run side by side through the rounds; else they run one after
    // the other on the running chain. False, with nothing changed, without a
    // key or when any length is not whole blocks.
    bool encrypt_cbc_many(uint8_t *const *buffers, const uint32_t *lengths, size_t count);

    // One block of the set block length; nothing happens without a key.
    void encrypt_block(const uint8_t *in, uint8_t *out) const;
    void decrypt_block(const uint8_t *in, uint8_t *out) const;

    bool is_keyed() const { return keyed; }
    // True when this object's 16-byte blocks run on the AES instructions.
    bool uses_hw() const { return hw; }

    bool fixed_chain = false;

private:
    void encrypt_block16(const uint8_t *in, uint8_t *out) const;
    void decrypt_block16(const uint8_t *in, uint8_t *out) const;
    void _encrypt_general(const uint8_t *in, uint8_t *out) const;
    void _decrypt_general(const uint8_t *in, uint8_t *out) const;
    bool _run(const uint8_t *in, uint8_t *out, uint64_t length, int32_t mode, bool enc);

    bool keyed = false;
    bool hw = false;
    int32_t key_length = 0;
    int32_t block_length = 0;
    int32_t rounds = 0;
    // Round keys, block_length / 4 words a round, rounds + 1 rounds. The
    // decryption schedule is the encryption one in reverse round order with
    // InvMixColumns applied to all but the first and last round.
    uint32_t enc_keys[(MAX_ROUNDS + 1) * 8];
    uint32_t dec_keys[(MAX_ROUNDS + 1) * 8];
    // The same two schedules as bytes for the AES instructions.
    alignas(16) uint8_t hw_enc[(MAX_ROUNDS + 1) * 16];
    alignas(16) uint8_t hw_dec[(MAX_ROUNDS + 1) * 16];
    uint8_t chain[MAX_BLOCK];
};
