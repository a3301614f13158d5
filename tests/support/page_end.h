#pragma once
// Bytes copied to the very end of readable memory: the page after them cannot
// be read, so a parser that reads past their end faults instead of going on
// with whatever lay there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace test_support {

class PageEnd {
public:
    explicit PageEnd(const std::vector<uint8_t>& bytes) : size_(bytes.size())
    {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t room = (size_ + page - 1) / page * page;
        length_ = room + page;
        void* at = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
        if (!base_ || ::mprotect(base_ + room, page, PROT_NONE) != 0) std::abort();
        data_ = base_ + room - size_;
        if (size_) std::memcpy(data_, bytes.data(), size_);
    }
    ~PageEnd() { ::munmap(base_, length_); }
    PageEnd(const PageEnd&) = delete;
    PageEnd& operator=(const PageEnd&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    size_t length_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace test_support
