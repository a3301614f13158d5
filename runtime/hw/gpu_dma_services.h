#pragma once
// What the DMA controller needs of the GPU beyond its ports (those are in
// io_devices.h): the command queue's room and next event, and the widescreen
// layer's view of linked lists. Defaults: a GPU that always takes a word and
// never needs service, and no widescreen layer.
#include <cstdint>

extern "C" {

struct PsxGpuDmaServices {
    uint32_t (*gpu_read_gpuread)(void);
    void (*gpu_set_gp0_source)(uint32_t address);
    void (*gpu_write_gp0)(uint32_t word);
    uint32_t (*gpu_queue_has_space)(void);
    uint32_t (*gpu_queue_cycles_to_event)(void);
    void (*gpu_set_gp0_linked_list_node)(uint32_t node, uint32_t count);
    void (*gpu_ws_begin_linked_list)(void);
    void (*gpu_ws_end_linked_list)(void);
    void (*gpu_ws_prepass_linked_list)(uint32_t address);
    void (*gpu_ws_restore_linked_list_rank)(uint32_t rank);
    void (*gpu_ws_validate_linked_list_header)(uint32_t node, uint32_t header);
    void (*gpu_ws_validate_linked_list_node)(uint32_t node, uint32_t count);
    // Reference DMA model: 1 when the GPU takes list or upload words, 0 when
    // it is busy, negative in a state the model does not cover.
    int32_t (*gpu_dma_source_ll_ready)(void);
    // Words the GPU still expects for the CPU-to-VRAM copy it is receiving.
    uint32_t (*gpu_dma_vram_upload_words)(void);
};

extern PsxGpuDmaServices g_gpu_dma_services;

void gpu_dma_services_install(const PsxGpuDmaServices* services);
void gpu_dma_services_reset_defaults(void);

}  // extern "C"
