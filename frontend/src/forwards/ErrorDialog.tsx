import { Modal, ModalBody, ModalContent, ModalHeader } from '@nextui-org/react';
import { ExclamationTriangleIcon } from '@heroicons/react/24/outline';

export function ErrorDialog({ open, text, onClose }: { open: boolean; text: string; onClose: () => void }) {
  return (
    <Modal isOpen={open} onClose={onClose} placement="top">
      <ModalContent>
        <ModalHeader>出错了</ModalHeader>
        <ModalBody>
          <div className="flex flex-row items-center gap-4 pb-4">
            <ExclamationTriangleIcon className="h-8 w-8 flex-none text-yellow-500" aria-hidden="true" />
            <span>{text}</span>
          </div>
        </ModalBody>
      </ModalContent>
    </Modal>
  );
}
