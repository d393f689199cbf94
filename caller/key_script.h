// Keys given up front (--input, the demo's and the tests' scripts): decoded
// as the keys of a caller who typed those bytes, taken one at a time. An
// ended script is a caller who hung up, noticed when a key is asked for,
// not while the plug-in merely waits.
#pragma once

#include <string>
#include <string_view>

namespace caller
{

class key_script
{
  public:
    explicit key_script(std::string_view typed = {});

    bool ended() const { return next_ >= keys_.size(); }
    // The next key; throws hung_up once the script has ended.
    unsigned char take();
    // Keys a reader took and did not use, to come next.
    void put_back(std::string_view keys) { keys_.insert(next_, keys); }
    // The caller is gone: nothing more comes.
    void end() { next_ = keys_.size(); }

  private:
    std::string keys_;
    std::size_t next_ = 0;
};

} // namespace caller
