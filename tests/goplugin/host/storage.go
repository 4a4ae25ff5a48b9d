package host

import (
	"context"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/openbao/openbao/sdk/v2/plugin/pb"
)

// Storage is one mount's storage view, in memory, served to the plugin over
// the broker. Failing makes every call answer with an error in its reply,
// as a storage backend in trouble does.
type Storage struct {
	pb.UnimplementedStorageServer
	mu      sync.Mutex
	entries map[string][]byte
	failing atomic.Bool
	delay   atomic.Int64 // ns each call waits before it answers
	gets    atomic.Int64
}

// NewStorage makes an empty storage.
func NewStorage() *Storage { return &Storage{entries: map[string][]byte{}} }

// SetFailing switches the error replies on or off.
func (s *Storage) SetFailing(on bool) { s.failing.Store(on) }

// SetDelay makes every call wait this long before it answers.
func (s *Storage) SetDelay(d time.Duration) { s.delay.Store(int64(d)) }

// Gets counts the Get calls so far.
func (s *Storage) Gets() int64 { return s.gets.Load() }

// Keys lists every stored key.
func (s *Storage) Keys() []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	keys := make([]string, 0, len(s.entries))
	for k := range s.entries {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

// Value reads a stored value directly.
func (s *Storage) Value(key string) ([]byte, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	v, ok := s.entries[key]
	return v, ok
}

// Set stores a value directly, as a fixture.
func (s *Storage) Set(key string, value []byte) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.entries[key] = value
}

// wait is the delay SetDelay asked for.
func (s *Storage) wait() {
	if d := time.Duration(s.delay.Load()); d > 0 {
		time.Sleep(d)
	}
}

const storageFault = "storage unavailable: injected by the test host"

func (s *Storage) Get(_ context.Context, in *pb.StorageGetArgs) (*pb.StorageGetReply, error) {
	s.gets.Add(1)
	s.wait()
	if s.failing.Load() {
		return &pb.StorageGetReply{Err: storageFault}, nil
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	v, ok := s.entries[in.Key]
	if !ok {
		return &pb.StorageGetReply{}, nil
	}
	return &pb.StorageGetReply{Entry: &pb.StorageEntry{Key: in.Key, Value: v}}, nil
}

func (s *Storage) Put(_ context.Context, in *pb.StoragePutArgs) (*pb.StoragePutReply, error) {
	s.wait()
	if s.failing.Load() {
		return &pb.StoragePutReply{Err: storageFault}, nil
	}
	if in.Entry == nil {
		return &pb.StoragePutReply{Err: "missing entry"}, nil
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.entries[in.Entry.Key] = in.Entry.Value
	return &pb.StoragePutReply{}, nil
}

func (s *Storage) Delete(_ context.Context, in *pb.StorageDeleteArgs) (*pb.StorageDeleteReply, error) {
	s.wait()
	if s.failing.Load() {
		return &pb.StorageDeleteReply{Err: storageFault}, nil
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	delete(s.entries, in.Key)
	return &pb.StorageDeleteReply{}, nil
}

// IsTransactional answers as OpenBao's storage server does for a storage
// without transactions. OpenBao's SDK asks before every request it hands
// a backend.
func (s *Storage) IsTransactional(context.Context, *pb.Empty) (*pb.StorageIsTransactionalReply, error) {
	return &pb.StorageIsTransactionalReply{}, nil
}

// List answers the immediate children of the prefix; deeper keys show as
// their first segment with a trailing "/".
func (s *Storage) List(_ context.Context, in *pb.StorageListArgs) (*pb.StorageListReply, error) {
	s.wait()
	if s.failing.Load() {
		return &pb.StorageListReply{Err: storageFault}, nil
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	seen := map[string]bool{}
	var keys []string
	for k := range s.entries {
		if !strings.HasPrefix(k, in.Prefix) {
			continue
		}
		rest := k[len(in.Prefix):]
		if i := strings.Index(rest, "/"); i >= 0 {
			rest = rest[:i+1]
		}
		if !seen[rest] {
			seen[rest] = true
			keys = append(keys, rest)
		}
	}
	sort.Strings(keys)
	return &pb.StorageListReply{Keys: keys}, nil
}

// systemView answers as a mount with OpenBao's default lease settings.
type systemView struct {
	pb.UnimplementedSystemViewServer
}

func (systemView) DefaultLeaseTTL(context.Context, *pb.Empty) (*pb.TTLReply, error) {
	return &pb.TTLReply{TTL: int64(768 * time.Hour)}, nil
}

func (systemView) MaxLeaseTTL(context.Context, *pb.Empty) (*pb.TTLReply, error) {
	return &pb.TTLReply{TTL: int64(768 * time.Hour)}, nil
}

func (systemView) LocalMount(context.Context, *pb.Empty) (*pb.LocalMountReply, error) {
	return &pb.LocalMountReply{}, nil
}

func (systemView) Tainted(context.Context, *pb.Empty) (*pb.TaintedReply, error) {
	return &pb.TaintedReply{}, nil
}

func (systemView) ReplicationState(context.Context, *pb.Empty) (*pb.ReplicationStateReply, error) {
	return &pb.ReplicationStateReply{}, nil
}
